#include "updatemanager/src/InstallerFileName.h"

#include "basictools/Paths.h"
#include "updatemanager/src/transfer/FileWriteLock.h"
#include "updatemanager/src/transfer/Installer.h"

#include <Poco/Crypto/DigestEngine.h>
#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <cstring>
#include <vector>

namespace Tolmera::UpdateManager
{

namespace
{

// Hexadecimal digits of the digest kept in a shortened name: 128 bits.
constexpr std::size_t DigestDigits = 32;

// A longer "extension" is no installer kind and would only crowd the name.
constexpr std::size_t MaxExtensionBytes = 32;

std::size_t LongestSuffix()
{
    return std::max(std::strlen(ConfirmFileSuffix), std::strlen(FileWriteLock::Suffix));
}

// The extension of the address's last path segment, decoded as the session
// decodes it when it takes the installer's extension from the address.
std::string SegmentExtension(const std::string& url)
{
    std::string address = url;
    if (!boost::algorithm::istarts_with(url, "https://") && !boost::algorithm::istarts_with(url, "http://"))
        address = "http://" + url;
    try
    {
        std::vector<std::string> segments;
        Poco::URI(address).getPathSegments(segments);
        if (segments.empty() || HoldsControlByte(segments.back()))
            return std::string();
        const std::string extension = FileNameExtension(segments.back());
        return extension.size() <= MaxExtensionBytes ? extension : std::string();
    }
    catch (const Poco::Exception&)
    {
        return std::string();
    }
}

std::string Sha256Hex(const std::string& text)
{
    Poco::Crypto::DigestEngine engine("SHA256");
    engine.update(text.data(), text.size());
    return Poco::DigestEngine::digestToHex(engine.digest());
}

// The first `most` bytes of the text, fewer when that would end inside a
// UTF-8 sequence.
std::string Prefix(const std::string& text, std::size_t most)
{
    std::size_t end = std::min(most, text.size());
    if (end < text.size())
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            --end;
    return text.substr(0, end);
}

} // namespace

std::string InstallerFileName(const std::string& url)
{
    const std::size_t slash = url.rfind('/');
    const std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
    const std::size_t room = MaxFileNameBytes - LongestSuffix();
    if (name.size() <= room)
        return name;
    const std::string tail = "-" + Sha256Hex(name).substr(0, DigestDigits) + SegmentExtension(url);
    return Prefix(name, room - tail.size()) + tail;
}

} // namespace Tolmera::UpdateManager
