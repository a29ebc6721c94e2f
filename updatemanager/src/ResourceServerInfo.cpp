/*
 * Turns one entry of the resources server's answer into the description members of a ProductInfo.
 * Describe matches the entry by SKU or id, reads the required and optional keys, and hands any
 * release notes to WriteReleaseNotes, which checks the file name and writes into a "temp" folder.
 * The two AddResourceServerInfo overloads differ only in where that folder comes from. FileUrl
 * encodes the written path as the returned address.
 */
#include "updatemanager/src/ResourceServerInfo.h"

#include "basictools/CLog.h"
#include "basictools/Paths.h"
#include "basictools/Resources.h"
#include "basictools/UniqueFd.h"
#include "basictools/WriteAll.h"
#include "basictools/stlutils.h"
#include "updatemanager/src/Version.h"
#include "updatemanager/src/transfer/FileChecks.h"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/exceptions.hpp>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <stdexcept>
#include <unistd.h>

namespace Tolmera::UpdateManager
{

const char* const ReleaseNotesStyle = "<style type=\"text/css\"> \n"
                                      "h1, h2, h3, ul, li,html,p{font-family:Arial, Helvetica, sans-serif; } \n"
                                      "li{font-size:18px;} \n"
                                      "h3{font-size:20px;}\n"
                                      "html{background-color:#f7f7f7;}\n"
                                      "p{font-size:18px;}\n"
                                      "</style>";

namespace
{
const char* const Category = "description";
const char* const Operation = "AddResourceServerInfo";

using Ptree = boost::property_tree::ptree;
using FolderSource = std::function<std::string()>;

/// "size" as ParseSize reads it; 0 when the entry has none.
std::uint64_t ReadSize(const Ptree& entry)
{
    // ParseSize is called only when the key exists, so a missing size gives 0.
    const auto text = entry.get_optional<std::string>("size");
    return text ? ParseSize(*text) : 0;
}

bool ReadOnly64Bit(const Ptree& properties, const std::string& version)
{
    const auto flag = properties.get_optional<bool>("64bit_only");
    if (flag && *flag)
        return true;
    const std::string first = properties.get<std::string>("first_64bit_only", "");
    // The product counts as 64-bit only when the latest version is at or past "first_64bit_only";
    // an empty threshold never makes it so.
    return !first.empty() && ParseVersion(first) <= ParseVersion(version);
}

/// Whether the text is well-formed UTF-8 (no truncated sequence, stray
/// continuation byte, overlong form, surrogate or value past U+10FFFF).
bool IsWellFormedUtf8(const std::string& text)
{
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n)
    {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        // Stray continuation bytes 80 to BF, and the lead bytes C0, C1 (overlong two-byte forms)
        // and F5 to FF (past U+10FFFF), reach the final else.
        if (c < 0x80)
            length = 1;
        else if (c >= 0xC2 && c <= 0xDF)
            length = 2;
        else if (c >= 0xE0 && c <= 0xEF)
        {
            length = 3;
            // Only the second byte's range narrows: after E0 it must be at least A0 (no overlong
            // three-byte forms), after ED at most 9F (no surrogates D800 to DFFF).
            if (c == 0xE0)
                low = 0xA0;
            else if (c == 0xED)
                high = 0x9F;
        }
        else if (c >= 0xF0 && c <= 0xF4)
        {
            length = 4;
            // After F0 the second byte starts at 90 (no overlong four-byte forms); after F4 it
            // stops at 8F, so U+10FFFF is the highest value.
            if (c == 0xF0)
                low = 0x90;
            else if (c == 0xF4)
                high = 0x8F;
        }
        else
            return false;
        // Written as a subtraction so it cannot overflow; a sequence cut off at the end of the
        // text fails.
        if (n - i < length)
            return false;
        for (std::size_t k = 1; k < length; ++k)
        {
            const auto next = static_cast<unsigned char>(text[i + k]);
            // Later continuation bytes lie in 80 to BF; for example E0 A0 80 passes, while E0 9F
            // BF fails at its second byte.
            if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF))
                return false;
        }
        i += length;
    }
    return true;
}

/// Puts plain quotes in place of the typographic ones of well-formed UTF-8
/// text: U+2018 and U+2019 (E2 80 98/99), U+201C and U+201D (E2 80 9C/9D).
void ReplaceTypographicQuotes(std::string& text)
{
    std::string plain;
    plain.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (text.compare(i, 2, "\xE2\x80") == 0 && i + 2 < text.size())
        {
            const char third = text[i + 2];
            if (third == '\x98' || third == '\x99' || third == '\x9C' || third == '\x9D')
            {
                // The two extra bytes skipped drop the rest of the three-byte sequence, so E2 80
                // 9C becomes the single byte 0x22.
                plain += third == '\x98' || third == '\x99' ? '\'' : '"';
                i += 2;
                continue;
            }
        }
        plain += text[i];
    }
    text.swap(plain);
}

/// Writes the notes file under the folder and returns its address, or ""
/// when the file was not written.
std::string WriteReleaseNotes(const ProductKey& key, std::string notes, const std::string& resourcesFolder)
{
    namespace fs = boost::filesystem;
    // The suffix is appended directly, so a folder without a trailing separator gives a sibling
    // name such as "resourcestemp".
    const std::string destDir = resourcesFolder + "temp";
    try
    {
        // Nothing is written when the parent is absent; only the last "temp" level is ever
        // created.
        if (!fs::exists(GetParentFolder(destDir)))
            return std::string();
        if (!fs::exists(destDir))
            fs::create_directory(destDir);

        // Type and SKU come from the server's answer: a name that could
        // leave the folder gets no file.
        const std::string name = key.second + "_" + key.first + ".html";
        if (name.find('/') != std::string::npos || name.find("..") != std::string::npos)
        {
            Logger().Log(Category, LogLevel::Warning, Operation, ": release notes of ", key.first,
                         " not written, the file name ", name, " could leave ", destDir);
            return std::string();
        }
        // Nor is a name written that the system would read as another.
        if (HoldsControlByte(name))
        {
            Logger().Log(Category, LogLevel::Warning, Operation, ": release notes of ", key.first,
                         " not written, the file name holds a control byte");
            return std::string();
        }
        const std::string path = destDir + "/" + name;
        // A link planted in place of the file is not followed.
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
        // A failed open, including one refused because the path is a link, gives no address.
        if (fd.Get() < 0)
            return std::string();

        // The byte-wise quote replacement runs only on text that ReleaseNotes has already checked
        // as well-formed UTF-8.
        ReplaceTypographicQuotes(notes);
        const std::string text = std::string(ReleaseNotesStyle) + "\n\n" + notes;
        if (!WriteAll(fd.Get(), text))
            return std::string();
        return FileUrl(fs::absolute(path).string());
    }
    catch (const fs::filesystem_error& e)
    {
        Logger().Log(Category, LogLevel::Error, Operation, e.what(), "\n[LOG] ## ", "dest_dir", " = ", destDir);
    }
    return std::string();
}

/// The release notes address for the entry's notes ("" without a file).
std::string ReleaseNotes(const ProductInfo& info, const Ptree& entry, const FolderSource& folder)
{
    const std::string html = entry.get<std::string>("release_notes_html", "");
    if (html.empty())
        return std::string();
    if (!IsWellFormedUtf8(html))
    {
        Logger().Log(Category, LogLevel::Warning, Operation, ": release notes of ", info.key.first,
                     " are not valid UTF-8, dropped");
        return std::string();
    }
    // The notes parameter is taken by value, so the quote replacement works on a copy and the
    // entry stays unchanged.
    return WriteReleaseNotes(info.key, html, folder());
}

bool Describe(ProductInfo& info, const Ptree& entry, const FolderSource& folder)
{
    try
    {
        // get without a default throws when "product_sku" is absent; the catch below then returns
        // false before info changes.
        const std::string sku = entry.get<std::string>("product_sku");
        const std::string id = entry.get<std::string>("product_id", "");
        // Either the SKU or the id may match the record's SKU: a record "A1" takes an entry with
        // sku "X" and id "A1".
        if (sku != info.key.first && id != info.key.first)
            return false;

        const std::string name = info.name.empty() ? entry.get<std::string>("name") : info.name;
        const std::string permalink = entry.get<std::string>("permalink");
        const std::string version = entry.get<std::string>("version");

        std::string productPage = entry.get<std::string>("links.product_page.href", "");
        const std::string faqLink = entry.get<std::string>("links.faq_page.href", "");
        const std::string buyLink = entry.get<std::string>("links.buy.href", "");
        const std::string resourcesLink = entry.get<std::string>("links.product_resources.href", "");
        if (productPage.empty())
            productPage = entry.get<std::string>("resources_site_link");

        // Every required key is read above, so a missing one throws before any notes file is
        // written or any member of info changes.
        const std::string releaseNotesUrl = ReleaseNotes(info, entry, folder);

        info.platformMinVersion = entry.get<std::string>("platform_min_version", "");
        info.platformMaxVersion = entry.get<std::string>("platform_max_version", "");
        info.platformDisplayVersion = entry.get<std::string>("platform_display_version", "");

        // The flag comes from the descriptor's properties, not from the entry, weighed against the
        // server's latest version.
        info.only64Bit = ReadOnly64Bit(info.properties, version);
        if (info.only64Bit && info.platformDisplayVersion.find("64") == std::string::npos)
            info.platformDisplayVersion += " 64 bit";

        info.size = ReadSize(entry);
        info.checksum = entry.get<std::string>("checksum", "");

        // From here the members are assigned; a version without a leading integer still returns
        // false below, leaving them assigned while serverSku and majorVersion stay unchanged.
        info.name = name;
        info.permalink = permalink;
        info.latestVersion = version;
        info.productPage = productPage;
        info.buyLink = buyLink;
        info.releaseNotesUrl = releaseNotesUrl;
        info.productResourcesLink = resourcesLink;
        info.faqLink = faqLink;

        int major = 0;
        try
        {
            // The text before the first "." goes to stoi, which accepts a leading number: "12.3"
            // gives 12, "12b.1" also gives 12, "b.1" throws; a version without "." is passed
            // whole.
            major = std::stoi(version.substr(0, version.find('.')));
        }
        catch (const std::logic_error&)
        {
            // Not a decimal integer, or outside the range of int.
            return false;
        }
        info.serverSku = sku;
        info.majorVersion = major;
        return true;
    }
    catch (const boost::property_tree::ptree_error& e)
    {
        Logger().Log(Category, LogLevel::Error, Operation, "Parse error: ", e.what());
    }
    catch (const std::exception& e)
    {
        Logger().Log(Category, LogLevel::Error, Operation, " failed: ", e.what());
    }
    return false;
}

bool IsKeptInUrl(unsigned char c)
{
    // Control bytes, the space, DEL and every byte from 0x80 up are encoded, so UTF-8 path bytes
    // become %XX triples.
    if (c <= 0x20 || c >= 0x7F)
        return false;
    // c is never 0 here, so strchr cannot match the list's terminating null.
    return std::strchr("%<>{}|\\^\"`", c) == nullptr;
}
} // namespace

std::string ResourcesUrl(const std::string& server, const std::string& type, const std::vector<std::string>& skus,
                         const std::string& platform, const std::string& versionSelector)
{
    return server + "/api/resources/" + type + "/" + stlutils::join(skus.begin(), skus.end(), ";") + "/" + platform +
           "/" + versionSelector;
}

bool AddResourceServerInfo(ProductInfo& info, const boost::property_tree::ptree& entry)
{
    // The lambda defers the singleton lookup until release notes are actually written.
    return Describe(info, entry, [] { return CSingleton<Resources>::Instance()->GetResourcesFolder(); });
}

bool AddResourceServerInfo(ProductInfo& info, const boost::property_tree::ptree& entry,
                           const std::string& resourcesFolder)
{
    // Capturing by reference holds because Describe finishes before this call returns.
    return Describe(info, entry, [&resourcesFolder] { return resourcesFolder; });
}

std::string FileUrl(const std::string& absolutePath)
{
    static const char* const Hex = "0123456789ABCDEF";
    const std::string text = "file://" + absolutePath;
    std::string url;
    url.reserve(text.size());
    for (const char ch : text)
    {
        const auto c = static_cast<unsigned char>(ch);
        if (IsKeptInUrl(c))
        {
            url += ch;
        }
        else
        {
            // The high nibble comes first: a space becomes "%20" and the byte 0xC3 becomes "%C3".
            url += '%';
            url += Hex[c >> 4];
            url += Hex[c & 0xF];
        }
    }
    return url;
}

} // namespace Tolmera::UpdateManager
