#include "updatemanager/src/transfer/ZipExtraction.h"

#include "basictools/CLog.h"
#include "basictools/Paths.h"
#include "updatemanager/src/transfer/ArchiveStream.h"
#include "updatemanager/src/transfer/PrivateFolder.h"
#include "updatemanager/src/transfer/ShellQuote.h"
#include "updatemanager/src/transfer/ZipCheckedDecompress.h"
#include "updatemanager/src/transfer/ZipCheckedEntries.h"
#include "updatemanager/src/transfer/ZipDirectory.h"
#include "updatemanager/src/transfer/ZipEntryRules.h"
#include "updatemanager/src/transfer/ZipLocalWalk.h"

#include <Poco/Delegate.h>
#include <Poco/Path.h>
#include <Poco/Exception.h>
#include <Poco/Zip/ZipArchive.h>
#include <Poco/Zip/ZipStream.h>
#include <boost/filesystem.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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

const char* const Category = LogCategory::Install;

// The components of an entry name, without empty and "." ones.
std::vector<fs::path> NameParts(const std::string& name)
{
    std::vector<fs::path> parts;
    for (const auto& part : fs::path(name))
        if (!part.empty() && part != ".")
            parts.push_back(part);
    return parts;
}

// Whether writing a name under `destination` would pass through a symbolic
// link already there (which the extraction would follow out of it). What
// is learnt of the folders on the way is kept, so that the many entries of
// one folder cost one look at it.
class LinkCheck
{
public:
    explicit LinkCheck(const std::string& destination) : _destination(destination) {}

    bool PassesThroughLink(const std::string& name)
    {
        fs::path current = _destination;
        const std::vector<fs::path> parts = NameParts(name);
        for (std::size_t i = 0; i < parts.size(); ++i)
        {
            current /= parts[i];
            const bool folder = i + 1 < parts.size();
            if (folder)
            {
                const auto known = _folders.find(current.string());
                if (known != _folders.end())
                {
                    if (!known->second)
                        return false; // nothing further exists yet
                    continue;
                }
            }
            struct stat st = {};
            const bool exists = ::lstat(current.c_str(), &st) == 0;
            if (exists && S_ISLNK(st.st_mode))
                return true;
            if (folder)
                _folders.emplace(current.string(), exists);
            if (!exists)
                return false;
        }
        return false;
    }

private:
    fs::path _destination;
    std::map<std::string, bool> _folders; ///< folder on the way -> it exists (and is no link)
};

// The folders and files that extracting an archive writes to under one
// destination. Check() looks at what is already there before anything is
// written; Prepare() then creates the missing folders (writable by us
// alone) and removes the files already there, so that extraction creates
// each file afresh instead of writing into one that someone else may hold
// open or have linked elsewhere. Only the folders are kept for every
// entry: a file can be there already only in a folder that Check() found.
class ExtractionTree
{
public:
    explicit ExtractionTree(const std::string& destination) : _destination(destination.empty() ? "." : destination) {}

    /// The folders on the way to `name` (and `name` itself when a folder).
    void AddFolders(const std::string& name, bool isFolder)
    {
        fs::path current = _destination;
        const std::vector<fs::path> parts = NameParts(name);
        for (std::size_t i = 0; i < parts.size(); ++i)
        {
            current /= parts[i];
            if (isFolder || i + 1 < parts.size())
                _folders.insert(current.string());
        }
    }

    /// "" when every existing folder on the way is ours alone, else the
    /// folder and why not.
    std::string Check()
    {
        std::string reason = CheckFolder(_destination);
        for (auto it = _folders.begin(); reason.empty() && it != _folders.end(); ++it)
            reason = CheckFolder(*it);
        return reason;
    }

    /// After Check(): the file `name`, when it may be there already.
    void AddFile(const std::string& name)
    {
        const std::vector<fs::path> parts = NameParts(name);
        if (parts.empty())
            return;
        fs::path current = _destination;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i)
            current /= parts[i];
        if (_existing.count(current.string()) != 0)
            _files.insert((current / parts.back()).string());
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

    // "" when `folder` is missing or ours alone, else the folder and why not.
    static std::string FolderProblem(const std::string& folder, bool& exists)
    {
        struct stat st = {};
        exists = !(::lstat(folder.c_str(), &st) != 0 && errno == ENOENT);
        if (!exists)
            return std::string(); // made by Prepare
        const std::string reason = UpdateManager::CheckFolder(folder, FolderRule::OursAlone);
        return reason.empty() ? reason : StreamQuoted(folder) + ": " + reason;
    }

    std::string CheckFolder(const std::string& folder)
    {
        bool exists = false;
        std::string reason = FolderProblem(folder, exists);
        if (exists)
            _existing.insert(folder);
        return reason;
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
        bool exists = false;
        return FolderProblem(folder, exists);
    }

    std::string _destination;
    std::set<std::string> _folders;
    std::set<std::string> _existing; ///< folders that Check() found there
    std::set<std::string> _files;    ///< files that may be there already
};

// An archive of no entries: its end record alone.
bool IsEmptyZip(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    char signature[4] = {};
    return in.read(signature, 4) && std::string(signature, 4) == std::string("PK\x05\x06", 4);
}

// The mode that the extraction library gives a file it creates (0666 less
// the umask), when the process's status tells the umask; read without
// changing it, as other threads may be creating files meanwhile.
std::optional<mode_t> CreatedFileMode()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.rfind("Umask:", 0) != 0)
            continue;
        try
        {
            return static_cast<mode_t>(0666 & ~std::stoul(line.substr(6), nullptr, 8));
        }
        catch (const std::exception&)
        {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Collects what the archive library reports per entry, and gives each file
// the library has written its mode as soon as it is reported: the mode
// stored in the archive, so that installed programs stay executable, or
// else the one it was created with, less group and other write, so that
// what is installed can be changed by its owner alone whatever the umask.
// A file that already has its mode is left alone.
class ZipEntryReport
{
public:
    struct Error
    {
        Poco::Zip::ZipLocalFileHeader header;
        std::string message;
    };

    using ModeOf = std::function<mode_t(const Poco::Zip::ZipLocalFileHeader&)>;

    /// `storedMode` gives the mode stored for an entry, 0 when none is.
    ZipEntryReport(const std::string& destination, ModeOf storedMode)
        : _destination(destination), _storedMode(std::move(storedMode)), _created(CreatedFileMode())
    {
    }

    void OnError(const void*, std::pair<const Poco::Zip::ZipLocalFileHeader, const std::string>& info)
    {
        errors.push_back({info.first, info.second});
    }

    void OnOk(const void*, std::pair<const Poco::Zip::ZipLocalFileHeader, const Poco::Path>& info)
    {
        if (!info.first.isFile() || modeFailure)
            return;
        const mode_t stored = _storedMode(info.first);
        const fs::path path = _destination / info.first.getFileName();
        try
        {
            if (stored != 0 && (!_created || stored != *_created))
                fs::permissions(path, fs::perms(stored));
            else if (stored == 0 && !_created)
                fs::permissions(path, fs::remove_perms | fs::group_write | fs::others_write);
            else if (stored == 0 && (*_created & 022) != 0)
                fs::permissions(path, fs::perms(*_created & ~mode_t(022)));
        }
        catch (const fs::filesystem_error& e)
        {
            modeFailure = e;
        }
    }

    std::vector<Error> errors;
    std::optional<fs::filesystem_error> modeFailure; ///< the first mode that could not be given
private:
    fs::path _destination;
    ModeOf _storedMode;
    std::optional<mode_t> _created;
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

void LogRefusal(const std::string& name, const std::string& archivePath, const std::string& reason)
{
    Logger().Log(Category, LogLevel::Error, "Refusing to extract ", StreamQuoted(name), " from ", archivePath, ": ",
                 reason);
}

// An archive that does not hold what it says, or holds one path twice.
ProductState Damaged(const std::string& archivePath, const std::string& reason)
{
    Logger().Log(Category, LogLevel::Error, StreamQuoted(archivePath), " is damaged: ", reason);
    return ProductState::Error;
}

template <typename NameAt>
std::optional<ProductState> RefuseTwoSpellings(const std::string& archivePath, std::size_t count, NameAt nameAt)
{
    const auto two = TwoSpellingsOfOnePath(count, nameAt);
    if (!two)
        return std::nullopt;
    return Damaged(archivePath, "its entries " + StreamQuoted(std::string(nameAt(two->first))) + " and " +
                                    StreamQuoted(std::string(nameAt(two->second))) + " name one path");
}

// Checks every entry, given by `forEach` in the byte order of their names,
// then makes the folders they go to: true when extraction may begin, else
// false after logging why not.
template <typename ForEach>
bool CheckAndPrepare(const std::string& archivePath, const std::string& destination, ForEach forEach)
{
    bool refused = false;
    LinkCheck links(destination);
    forEach([&](const std::string& name, bool) {
        std::string reason = NameRefusal(name, destination);
        if (reason.empty() && links.PassesThroughLink(name))
            reason = "it would be written outside " + StreamQuoted(destination);
        if (!reason.empty())
        {
            LogRefusal(name, archivePath, reason);
            refused = true;
        }
        return !refused;
    });
    if (refused)
        return false;

    // Nothing is written through or into what is not ours alone.
    ExtractionTree tree(destination);
    forEach([&](const std::string& name, bool isFolder) {
        tree.AddFolders(name, isFolder);
        return true;
    });
    std::string notOurs = tree.Check();
    if (notOurs.empty())
    {
        forEach([&](const std::string& name, bool isFolder) {
            if (!isFolder)
                tree.AddFile(name);
            return true;
        });
        notOurs = tree.Prepare();
    }
    if (!notOurs.empty())
    {
        Logger().Log(Category, LogLevel::Error, "Refusing to extract ", archivePath, " into ",
                     StreamQuoted(destination), ": ", notOurs);
        return false;
    }
    return true;
}

// The checks before extraction on the entries that the archive library
// meets walking the local headers, for an archive whose central directory
// does not match them, read as the extraction will read them; what they
// met goes into `checked`. The outcome when the archive is refused.
std::optional<ProductState> CheckByLocalHeaders(std::istream& in, const std::string& archivePath,
                                                const std::string& destination, const ZipDirectory* directory,
                                                ZipCheckedEntries& checked)
{
    ZipLocalWalk walk;
    const auto& entries = walk.Entries();
    const auto nameAt = [&entries](std::size_t i) { return std::string_view(entries[i].name); };
    try
    {
        walk.Walk(in);
    }
    catch (const Poco::Exception&)
    {
        // The library refuses a name twice by itself; say why.
        if (const auto refused = RefuseTwoSpellings(archivePath, entries.size(), nameAt))
            return refused;
        throw;
    }
    if (entries.empty() && !IsEmptyZip(archivePath))
    {
        // The library finds no entry in a file that is no archive at all;
        // nothing was installed, so it must not count as complete.
        Logger().Log(Category, LogLevel::Error, StreamQuoted(archivePath), " is not a zip archive");
        return ProductState::Error;
    }
    if (const auto refused = RefuseTwoSpellings(archivePath, entries.size(), nameAt))
        return refused;
    for (const auto& entry : entries)
    {
        if (entry.folder && entry.carriesData)
        {
            LogRefusal(entry.name, archivePath, "it is a folder entry that carries data");
            return ProductState::Error;
        }
    }

    std::vector<std::uint32_t> byName(entries.size());
    for (std::size_t i = 0; i < byName.size(); ++i)
        byName[i] = static_cast<std::uint32_t>(i);
    std::sort(byName.begin(), byName.end(),
              [&entries](std::uint32_t a, std::uint32_t b) { return entries[a].name < entries[b].name; });
    // Every entry the directory lists must be one the extraction writes.
    if (directory)
    {
        for (std::size_t i = 0; i < directory->Count(); ++i)
        {
            const std::string_view listed = directory->Name(i);
            const auto it = std::lower_bound(byName.begin(), byName.end(), listed,
                                             [&entries](std::uint32_t e, std::string_view n) { return entries[e].name < n; });
            if (it == byName.end() || entries[*it].name != listed)
                return Damaged(archivePath, "its directory lists " + StreamQuoted(std::string(listed)) +
                                                ", which is not among the entries extracted");
        }
    }

    const bool ready = CheckAndPrepare(archivePath, destination, [&](const auto& visit) {
        for (const std::uint32_t i : byName)
            if (!visit(entries[i].name, entries[i].folder))
                return;
    });
    if (!ready)
        return ProductState::Error;
    for (const auto& entry : entries)
        checked.Add(entry.offset, directory ? directory->StoredMode(entry.name) : 0);
    checked.Seal();
    return std::nullopt;
}

} // namespace

ProductState ExtractZip(const std::string& archivePath, const std::string& destination)
{
    // Read a large block at a time, so that the library's many small reads
    // and seeks are no system calls.
    const ArchiveFile file(archivePath);
    if (!file.Valid())
        return ProductState::Error;

    // The archive library refuses escaping names only through its error
    // event, and it follows links already in the destination: check every
    // entry before anything is written. The central directory, read once,
    // gives the names, when it lists exactly what the library will meet.
    std::optional<ZipDirectory> directory = ZipDirectory::Read(file);
    if (directory)
    {
        // The extraction would write one of them over the other.
        const auto refused = RefuseTwoSpellings(archivePath, directory->Count(),
                                                [&directory](std::size_t i) { return directory->Name(i); });
        if (refused)
            return *refused;
    }
    std::size_t readable = file.Size();
    ZipCheckedEntries checked;
    if (directory && directory->MatchesLocalHeaders(file))
    {
        if (const auto folder = directory->FolderWithData())
        {
            LogRefusal(std::string(directory->Name(*folder)), archivePath, "it is a folder entry that carries data");
            return ProductState::Error;
        }
        std::string name;
        const bool ready = CheckAndPrepare(archivePath, destination, [&](const auto& visit) {
            for (std::size_t i = 0; i < directory->Count(); ++i)
            {
                const std::size_t entry = directory->ByName(i);
                name.assign(directory->Name(entry));
                if (!visit(name, directory->IsFolder(entry)))
                    return;
            }
        });
        if (!ready)
            return ProductState::Error;
        // The library keeps a copy of every directory record it reads, which
        // tells it nothing more: it is shown the entries alone. Of the
        // directory only where each entry begins and its mode are kept.
        readable = static_cast<std::size_t>(directory->EntriesEnd());
        checked = directory->CheckedEntries();
    }
    else
    {
        ArchiveInputStream in(file);
        const std::optional<ProductState> refused =
            CheckByLocalHeaders(in, archivePath, destination, directory ? &*directory : nullptr, checked);
        if (refused)
            return *refused;
    }
    directory.reset();

    ArchiveInputStream in(file, readable);
    ZipEntryReport report(destination, [&checked](const Poco::Zip::ZipLocalFileHeader& header) {
        return header.getStartPos() < 0 ? mode_t(0) : checked.ModeAt(static_cast<std::uint64_t>(header.getStartPos()));
    });
    ZipCheckedDecompress decompress(in, destination, archivePath, checked);
    decompress.EError += Poco::delegate(&report, &ZipEntryReport::OnError);
    decompress.EOk += Poco::delegate(&report, &ZipEntryReport::OnOk);
    bool refused = false;
    try
    {
        decompress.decompressAllFiles();
    }
    catch (const ZipEntryRefused&)
    {
        refused = true; // logged where it was refused
    }
    decompress.EError -= Poco::delegate(&report, &ZipEntryReport::OnError);
    decompress.EOk -= Poco::delegate(&report, &ZipEntryReport::OnOk);
    if (refused)
        return ProductState::Error;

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
    if (report.modeFailure)
        throw *report.modeFailure;
    return ProductState::InstallComplete;
}

} // namespace Tolmera::UpdateManager
