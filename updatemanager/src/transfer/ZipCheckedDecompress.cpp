#include "updatemanager/src/transfer/ZipCheckedDecompress.h"

#include "basictools/CLog.h"
#include "updatemanager/src/transfer/ShellQuote.h"
#include "updatemanager/src/transfer/TrustedFolder.h"
#include "updatemanager/src/transfer/ZipEntryRules.h"

#include <Poco/Path.h>
#include <Poco/Zip/ZipLocalFileHeader.h>
#include <boost/filesystem.hpp>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace Tolmera::UpdateManager
{

ZipCheckedDecompress::ZipCheckedDecompress(std::istream& in, const std::string& destination,
                                           const std::string& archivePath, const ZipCheckedEntries& checked)
    : Poco::Zip::Decompress(in, Poco::Path(destination), false, false),
      _destination(destination.empty() ? "." : destination),
      _archivePath(archivePath),
      _checked(checked)
{
    // The library keeps a map of every file it wrote (its name and path),
    // which nothing here reads: without it an entry costs a few hundred
    // bytes less while the extraction runs.
    EOk.clear();
}

bool ZipCheckedDecompress::handleZipEntry(std::istream& zipStream, const Poco::Zip::ZipLocalFileHeader& hdr)
{
    const std::string reason = Refusal(hdr);
    if (!reason.empty())
    {
        Logger().Log(LogCategory::Install, LogLevel::Error, "Refusing to extract ", StreamQuoted(hdr.getFileName()),
                     " from ", _archivePath, ": ", reason);
        throw ZipEntryRefused(reason);
    }
    return Poco::Zip::Decompress::handleZipEntry(zipStream, hdr);
}

std::string ZipCheckedDecompress::Refusal(const Poco::Zip::ZipLocalFileHeader& hdr)
{
    const std::string& name = hdr.getFileName();
    if (hdr.getStartPos() < 0 || !_checked.Has(static_cast<std::uint64_t>(hdr.getStartPos())))
        return "it is not among the entries checked before extraction";
    std::string reason = NameRefusal(name, _destination);
    if (!reason.empty())
        return reason;
    const bool folder = hdr.isDirectory();
    // With its sizes after its data the header tells nothing; the checks
    // before extraction read its descriptor.
    if (folder && !hdr.searchCRCAndSizesAfterData() &&
        FolderCarriesData(static_cast<std::uint16_t>(hdr.getCompressionMethod()), hdr.getCompressedSize()))
        return "it is a folder entry that carries data";

    // The destination and each folder on the way, once per extraction.
    std::string path = _destination;
    reason = FolderRefusal(path);
    const std::string spelled = SpelledPath(name);
    std::size_t start = 0;
    while (reason.empty() && start < spelled.size())
    {
        std::size_t end = spelled.find('/', start);
        const bool last = end == std::string::npos;
        if (last)
            end = spelled.size();
        path += '/';
        path.append(spelled, start, end - start);
        start = end + 1;
        if (!last || folder)
        {
            reason = FolderRefusal(path);
            continue;
        }
        // The file itself: never written through a link, always afresh.
        struct stat st = {};
        if (::lstat(path.c_str(), &st) != 0)
            break;
        if (S_ISLNK(st.st_mode))
            return "it would be written outside " + StreamQuoted(_destination);
        if (!S_ISDIR(st.st_mode) && ::unlink(path.c_str()) != 0 && errno != ENOENT)
            throw boost::filesystem::filesystem_error(
                "unlink", boost::filesystem::path(path),
                boost::system::error_code(errno, boost::system::system_category()));
    }
    return reason;
}

std::string ZipCheckedDecompress::FolderRefusal(const std::string& folder)
{
    if (_folders.count(folder) != 0)
        return std::string();
    struct stat st = {};
    if (::lstat(folder.c_str(), &st) != 0)
        return std::string(); // made by the library, in a folder found ours alone
    if (S_ISLNK(st.st_mode))
        return "it would be written outside " + StreamQuoted(_destination);
    const std::string reason = CheckFolder(folder, FolderRule::OursAlone);
    if (!reason.empty())
        return StreamQuoted(folder) + ": " + reason;
    _folders.insert(folder);
    return std::string();
}

} // namespace Tolmera::UpdateManager
