#include "updatemanager/src/transfer/ZipExtraction.h"

#include "basictools/CLog.h"
#include "updatemanager/src/transfer/Installer.h"
#include "updatemanager/src/transfer/PrivateFolder.h"
#include "updatemanager/src/transfer/ShellQuote.h"

#include <Poco/Delegate.h>
#include <Poco/Path.h>
#include <Poco/Zip/Decompress.h>
#include <Poco/Zip/ZipArchive.h>
#include <Poco/Zip/ZipCommon.h>
#include <Poco/Zip/ZipStream.h>
#include <boost/filesystem.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace fs = boost::filesystem;

namespace Tolmera::UpdateManager
{

namespace
{

const char* const Category = "install";

// An entry name that could land outside the destination: absolute, with a
// drive letter, or with a ".." component.
bool EscapesDestination(const std::string& name)
{
    if (name.empty() || name[0] == '/' || name[0] == '\\')
        return true;
    if (name.size() >= 2 && name[1] == ':')
        return true;
    std::size_t start = 0;
    while (start <= name.size())
    {
        const std::size_t end = name.find_first_of("/\\", start);
        const std::string part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part == "..")
            return true;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return false;
}

// Whether writing `name` under `destination` would pass through a symbolic
// link already there (which the extraction would follow out of it).
bool PassesThroughLink(const fs::path& destination, const std::string& name)
{
    fs::path current = destination;
    for (const auto& part : fs::path(name))
    {
        if (part == "." || part.empty())
            continue;
        current /= part;
        struct stat st = {};
        if (::lstat(current.c_str(), &st) != 0)
            return false; // nothing further exists yet
        if (S_ISLNK(st.st_mode))
            return true;
    }
    return false;
}

// The folders and files that extracting an archive writes to under one
// destination. Check() looks at what is already there before anything is
// written; Prepare() then creates the missing folders (writable by us
// alone) and removes the files already there, so that extraction creates
// each file afresh instead of writing into one that someone else may hold
// open or have linked elsewhere.
class ExtractionTree
{
public:
    explicit ExtractionTree(const std::string& destination) : _destination(destination.empty() ? "." : destination) {}

    void Add(const std::string& name, bool isFolder)
    {
        fs::path current = _destination;
        std::vector<fs::path> parts;
        for (const auto& part : fs::path(name))
            if (!part.empty() && part != ".")
                parts.push_back(part);
        for (std::size_t i = 0; i < parts.size(); ++i)
        {
            current /= parts[i];
            if (isFolder || i + 1 < parts.size())
                _folders.insert(current.string());
            else
                _files.insert(current.string());
        }
    }

    /// "" when every existing folder on the way is ours alone, else the
    /// folder and why not.
    std::string Check() const
    {
        std::string reason = CheckFolder(_destination);
        for (auto it = _folders.begin(); reason.empty() && it != _folders.end(); ++it)
            reason = CheckFolder(*it);
        return reason;
    }

    /// Throws fs::filesystem_error when a folder cannot be made or a file
    /// not be removed; the reason when a folder made meanwhile is not ours.
    std::string Prepare() const
    {
        std::string reason = MakeFolder(_destination, true);
        // Sorted, so that a folder comes before the folders inside it.
        for (auto it = _folders.begin(); reason.empty() && it != _folders.end(); ++it)
            reason = MakeFolder(*it, false);
        if (!reason.empty())
            return reason;
        for (const auto& file : _files)
        {
            struct stat st = {};
            if (::lstat(file.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::unlink(file.c_str()) != 0)
                throw fs::filesystem_error("unlink", fs::path(file), SystemError());
        }
        return reason;
    }

private:
    static boost::system::error_code SystemError()
    {
        return boost::system::error_code(errno, boost::system::system_category());
    }

    static std::string CheckFolder(const std::string& folder)
    {
        struct stat st = {};
        if (::lstat(folder.c_str(), &st) != 0 && errno == ENOENT)
            return std::string(); // made by Prepare
        const std::string reason = UpdateManager::CheckFolder(folder, FolderRule::OursAlone);
        return reason.empty() ? reason : StreamQuoted(folder) + ": " + reason;
    }

    static std::string MakeFolder(const std::string& folder, bool withParents)
    {
        if (withParents && fs::path(folder).has_parent_path())
        {
            const fs::path parent = fs::path(folder).parent_path();
            struct stat st = {};
            if (::lstat(parent.c_str(), &st) != 0 && errno == ENOENT)
            {
                const std::string reason = MakeFolder(parent.string(), true);
                if (!reason.empty())
                    return reason;
            }
        }
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
            throw fs::filesystem_error("mkdir", fs::path(folder), SystemError());
        return CheckFolder(folder);
    }

    std::string _destination;
    std::set<std::string> _folders;
    std::set<std::string> _files;
};

// An archive of no entries: its end record alone.
bool IsEmptyZip(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    char signature[4] = {};
    return in.read(signature, 4) && std::string(signature, 4) == std::string("PK\x05\x06", 4);
}

// Collects what the archive library reports per entry.
class ZipEntryReport
{
public:
    struct Error
    {
        Poco::Zip::ZipLocalFileHeader header;
        std::string message;
    };

    void OnError(const void*, std::pair<const Poco::Zip::ZipLocalFileHeader, const std::string>& info)
    {
        errors.push_back({info.first, info.second});
    }
    void OnOk(const void*, std::pair<const Poco::Zip::ZipLocalFileHeader, const Poco::Path>& info)
    {
        if (info.first.isFile())
            extracted.push_back(info.first.getFileName());
    }

    std::vector<Error> errors;
    std::vector<std::string> extracted;
};

// Whether an entry's data in the archive is whole (its CRC matches): the
// library reports a file it could not write as a CRC mismatch too.
bool EntryIsIntact(const std::string& archive, const Poco::Zip::ZipLocalFileHeader& header)
{
    std::ifstream in(archive, std::ios::binary);
    Poco::Zip::ZipInputStream entry(in, header, true);
    std::vector<char> buffer(256 * 1024);
    while (entry.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || entry.gcount() > 0)
    {
    }
    return entry.crcValid();
}

// What kept a whole entry of `size` bytes from being written into `folder`.
std::string WriteFailure(const std::string& folder, std::uint64_t size)
{
    struct statvfs disk = {};
    if (::statvfs(folder.c_str(), &disk) == 0 && static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize < size)
        return std::strerror(ENOSPC);
    return "the file could not be written";
}

// The Unix permission bits stored in the archive's central directory (the
// high half of an entry's external attributes when it was made on Unix),
// by entry name, without the group and other write bits and without
// set-user-id, set-group-id and sticky bits: what is installed can be
// changed by its owner alone. The archive library keeps these to itself, so
// they are read here.
std::map<std::string, mode_t> StoredModes(std::istream& in)
{
    std::map<std::string, mode_t> modes;
    auto u16 = [](const std::string& b, std::size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(b[at])) |
               static_cast<unsigned>(static_cast<unsigned char>(b[at + 1])) << 8;
    };
    auto u32 = [&](const std::string& b, std::size_t at) {
        return static_cast<std::uint32_t>(u16(b, at)) | static_cast<std::uint32_t>(u16(b, at + 2)) << 16;
    };

    in.clear();
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 22)
        return modes;
    const std::streamoff tailSize = std::min<std::streamoff>(size, 22 + 65535);
    std::string tail(static_cast<std::size_t>(tailSize), '\0');
    in.seekg(size - tailSize);
    if (!in.read(&tail[0], tailSize))
        return modes;
    std::size_t end = std::string::npos;
    for (std::size_t i = tail.size() - 22 + 1; i-- > 0;)
    {
        if (u32(tail, i) == 0x06054b50)
        {
            end = i;
            break;
        }
    }
    if (end == std::string::npos)
        return modes;
    const std::uint32_t directorySize = u32(tail, end + 12);
    const std::uint32_t directoryOffset = u32(tail, end + 16);
    if (directoryOffset == 0xffffffffu || static_cast<std::streamoff>(directoryOffset) + directorySize > size)
        return modes;

    std::string directory(directorySize, '\0');
    in.seekg(directoryOffset);
    if (directorySize == 0 || !in.read(&directory[0], directorySize))
        return modes;
    for (std::size_t at = 0; at + 46 <= directory.size() && u32(directory, at) == 0x02014b50;)
    {
        const unsigned host = u16(directory, at + 4) >> 8;
        const std::size_t nameLength = u16(directory, at + 28);
        const std::size_t extraLength = u16(directory, at + 30);
        const std::size_t commentLength = u16(directory, at + 32);
        const mode_t mode = static_cast<mode_t>(u32(directory, at + 38) >> 16);
        if (at + 46 + nameLength > directory.size())
            break;
        const std::string name = directory.substr(at + 46, nameLength);
        if (host == Poco::Zip::ZipCommon::HS_UNIX && S_ISREG(mode) && (mode & 0777) != 0)
            modes[name] = mode & 0755;
        at += 46 + nameLength + extraLength + commentLength;
    }
    return modes;
}

} // namespace

ProductState ExtractZip(const std::string& archivePath, const std::string& destination)
{

    std::ifstream in(archivePath, std::ios::binary);
    if (!in)
    {
        return ProductState::Error;
    }

    // The archive library refuses escaping names only through its error
    // event, and it follows links already in the destination: check every
    // entry before anything is written.
    const Poco::Zip::ZipArchive archive(in);
    if (archive.headerBegin() == archive.headerEnd() && !IsEmptyZip(archivePath))
    {
        // The library finds no entry in a file that is no archive at all;
        // nothing was installed, so it must not count as complete.
        Logger().Log(Category, LogLevel::Error, StreamQuoted(archivePath), " is not a zip archive");
        return ProductState::Error;
    }
    for (auto it = archive.headerBegin(); it != archive.headerEnd(); ++it)
    {
        const std::string& name = it->second.getFileName();
        if (HoldsControlByte(name))
        {
            Logger().Log(Category, LogLevel::Error, "Refusing to extract ", StreamQuoted(name), " from ", archivePath,
                         ": its name holds a control byte");
            return ProductState::Error;
        }
        if (EscapesDestination(name) || PassesThroughLink(destination, name))
        {
            Logger().Log(Category, LogLevel::Error, "Refusing to extract ", StreamQuoted(name), " from ", archivePath,
                         ": it would be written outside ", StreamQuoted(destination));
            return ProductState::Error;
        }
    }

    // Nothing is written through or into what is not ours alone.
    ExtractionTree tree(destination);
    for (auto it = archive.headerBegin(); it != archive.headerEnd(); ++it)
        tree.Add(it->second.getFileName(), it->second.isDirectory());
    std::string notOurs = tree.Check();
    if (notOurs.empty())
        notOurs = tree.Prepare();
    if (!notOurs.empty())
    {
        Logger().Log(Category, LogLevel::Error, "Refusing to extract ", archivePath, " into ",
                     StreamQuoted(destination), ": ", notOurs);
        return ProductState::Error;
    }
    in.clear();
    in.seekg(0);

    ZipEntryReport report;
    Poco::Zip::Decompress decompress(in, Poco::Path(destination), false, false);
    decompress.EError += Poco::delegate(&report, &ZipEntryReport::OnError);
    decompress.EOk += Poco::delegate(&report, &ZipEntryReport::OnOk);
    decompress.decompressAllFiles();
    decompress.EError -= Poco::delegate(&report, &ZipEntryReport::OnError);
    decompress.EOk -= Poco::delegate(&report, &ZipEntryReport::OnOk);

    if (!report.errors.empty())
    {
        for (const auto& error : report.errors)
        {
            const std::string& name = error.header.getFileName();
            // The library reports a file it could not write as a CRC
            // mismatch: the entry's data tells whether that is what it was.
            const bool writeFailed =
                error.message.rfind("CRC mismatch", 0) == 0 && EntryIsIntact(archivePath, error.header);
            const std::string what = writeFailed ? WriteFailure((fs::path(destination) / name).parent_path().string(),
                                                                error.header.getUncompressedSize())
                                                 : error.message;
            Logger().Log(Category, LogLevel::Error, "Failed to extract ", name, ": ", what, " from ", archivePath);
        }
        return ProductState::Error;
    }

    // The library creates every file as the umask allows: give back the
    // modes stored in the archive so that installed programs stay
    // executable, and take group and other write from the rest, so that
    // what is installed can be changed by its owner alone whatever the umask.
    std::ifstream again(archivePath, std::ios::binary);
    const std::map<std::string, mode_t> modes = StoredModes(again);
    for (const auto& name : report.extracted)
    {
        const auto mode = modes.find(name);
        const fs::path path = fs::path(destination) / name;
        if (mode != modes.end())
            fs::permissions(path, fs::perms(mode->second));
        else
            fs::permissions(path, fs::remove_perms | fs::group_write | fs::others_write);
    }
    return ProductState::InstallComplete;
}

} // namespace Tolmera::UpdateManager
