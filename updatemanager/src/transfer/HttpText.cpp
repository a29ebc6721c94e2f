/*
 * Pure string helpers for an HTTP session: escaping a request target, taking the path out of an
 * absolute URL, reading a file name from a header value, and cutting a password out of a URL
 * before logging. Each scans its input by index and keeps no state, so they can be called in any
 * order.
 */
#include "updatemanager/src/transfer/HttpText.h"

#include <algorithm>
#include <cctype>

namespace Tolmera::UpdateManager
{

std::string EncodeTarget(const std::string& pathEtc)
{
    // What may stand in a request target besides letters, digits and
    // escapes; '#' passes too, as the fragment always did. ';' and ',' are
    // left out on purpose.
    static const std::string Allowed = "-._~!$&'()*+=:@/?#";
    static const char* const Hex = "0123456789ABCDEF";
    std::string target;
    target.reserve(pathEtc.size());
    for (std::size_t i = 0; i < pathEtc.size(); ++i)
    {
        const auto c = static_cast<unsigned char>(pathEtc[i]);
        // A '%' is kept as it stands only when two hex digits follow it; a lone or truncated '%'
        // is escaped to "%25".
        const bool escape = c == '%' && i + 2 < pathEtc.size() &&
                            std::isxdigit(static_cast<unsigned char>(pathEtc[i + 1])) &&
                            std::isxdigit(static_cast<unsigned char>(pathEtc[i + 2]));
        // The c < 0x80 test keeps isalnum to ASCII, so every byte of 0x80 and up is escaped.
        if (escape || (c < 0x80 && std::isalnum(c)) ||
            (c != 0 && Allowed.find(static_cast<char>(c)) != std::string::npos))
        {
            target += static_cast<char>(c);
        }
        else
        {
            // For example, a blank (0x20) becomes "%20" and the byte 0xC3 becomes "%C3".
            target += '%';
            target += Hex[c >> 4];
            target += Hex[c & 0x0F];
        }
    }
    return target;
}

std::string PathAsPublished(const std::string& url)
{
    std::size_t start = 0;
    const auto colon = url.find(':');
    if (colon != std::string::npos && url.find_first_of("/?#") > colon)
    {
        start = colon + 1;
        if (url.compare(start, 2, "//") == 0)
            start = std::min(url.find_first_of("/?#", start + 2), url.size());
    }
    const auto end = std::min(url.find_first_of("?#", start), url.size());
    return url.substr(start, end - start);
}

std::string FileNameFromDisposition(const std::string& value)
{
    std::size_t begin = 0;
    // Tokens are split at ';' or a blank, so "attachment; filename=x" gives the empty token
    // between them and then "filename=x"; begin passes size after the last token.
    while (begin <= value.size())
    {
        const auto end = std::min(value.find_first_of("; ", begin), value.size());
        const std::string token = value.substr(begin, end - begin);
        if (token.compare(0, 9, "filename=") == 0)
        {
            std::string name = token.substr(9);
            // '"a.txt"' gives a.txt, and a value of only quotes gives "".
            const auto first = name.find_first_not_of('"');
            if (first == std::string::npos)
                return std::string();
            const auto last = name.find_last_not_of('"');
            return name.substr(first, last - first + 1);
        }
        begin = end + 1;
    }
    return std::string();
}

std::string UrlForLog(const std::string& url)
{
    const auto scheme = url.find("://");
    const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t authorityEnd = std::min(url.find_first_of("/?#", start), url.size());
    std::size_t at = url.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
    if (at == std::string::npos || at < start)
    {
        // No user information in the authority. A '@' further on belongs to
        // the path, unless what stands before the first '/' cannot be a host
        // and port: then it is a password holding '/', which must not reach
        // the log either.
        const std::size_t end = std::min(url.find_first_of("?#", start), url.size());
        at = url.rfind('@', end == 0 ? 0 : end - 1);
        if (at == std::string::npos || at < authorityEnd)
            return url;
        const auto colon = url.find(':', start);
        if (colon == std::string::npos || colon > authorityEnd)
            return url;
        const std::string port = url.substr(colon + 1, authorityEnd - colon - 1);
        // A '[' (an IPv6 literal) or an all-digit port means a real host, so the '@' belongs to
        // the path.
        if (url[start] == '[' || port.find_first_not_of("0123456789") == std::string::npos)
            return url;
    }
    const auto colon = url.find(':', start);
    if (colon == std::string::npos || colon > at)
        return url;
    return url.substr(0, colon) + url.substr(at);
}

} // namespace Tolmera::UpdateManager
