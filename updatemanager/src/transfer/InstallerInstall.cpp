// Installer::Install and the installer kinds: ".zip" archives, ".dmg" disk
// images holding a package, and files handed on as they are.

#include "updatemanager/src/transfer/Installer.h"

#include "basictools/CLog.h"
#include "basictools/JsonReader.h"
#include "basictools/UniqueFd.h"
#include "platform/SystemCommands.h"
#include "updatemanager/src/transfer/PrivilegedHelper.h"
#include "updatemanager/src/transfer/ShellQuote.h"

#include <Poco/Delegate.h>
#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/Zip/Decompress.h>
#include <Poco/Zip/ZipArchive.h>
#include <Poco/Zip/ZipCommon.h>
#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

namespace Tolmera::UpdateManager
{

namespace
{

const char* const Category = "install";
const char* const ZipExtension = ".zip";
const char* const DiskImageExtension = ".dmg";
const char* const PackageExtension = "pkg";

CLog& Log()
{
    return *CSingleton<CLog>::Instance();
}

bool Exists(const std::string& path)
{
    return fs::status(path).type() != fs::file_not_found;
}

// The installer's kind: the confirm file's "extension" when it has one,
// else the path's.
std::string InstallerKind(const std::string& installerPath)
{
    std::string extension = PathExtension(installerPath);
    std::ifstream in(installerPath + ConfirmFileSuffix);
    if (!in)
        return extension;
    try
    {
        pt::ptree tree;
        Tolmera::ReadJson(in, tree);
        const std::string recorded = tree.get<std::string>("extension", "");
        if (!recorded.empty())
            extension = recorded;
    }
    catch (const pt::ptree_error&)
    {
    }
    return extension;
}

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

// Why nothing may be written into `folder`, or "": it must be a real folder
// of this process's user that neither group nor others may write to, else
// someone else could put or swap what is extracted there.
std::string FolderNotOurs(const std::string& folder)
{
    struct stat st = {};
    if (::lstat(folder.c_str(), &st) != 0)
        return std::string("it cannot be examined: ") + std::strerror(errno);
    if (S_ISLNK(st.st_mode))
        return "it is a symbolic link";
    if (!S_ISDIR(st.st_mode))
        return "it is not a folder";
    if (st.st_uid != ::geteuid())
        return "it belongs to another user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "group or others may write to it";
    return std::string();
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
        const std::string reason = FolderNotOurs(folder);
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
    void OnError(const void*, std::pair<const Poco::Zip::ZipLocalFileHeader, const std::string>& info)
    {
        errors.push_back(info.first.getFileName() + ": " + info.second);
    }
    void OnOk(const void*, std::pair<const Poco::Zip::ZipLocalFileHeader, const Poco::Path>& info)
    {
        if (info.first.isFile())
            extracted.push_back(info.first.getFileName());
    }

    std::vector<std::string> errors;
    std::vector<std::string> extracted;
};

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

// Marks a mount point as this process's while its image is in use: an
// advisory lock on a file beside it (mount point + ".lock"), which the
// system drops when the process ends, however it ends. A lock file that is
// there but held by nobody was left by a process that no longer runs, and
// so is the mount point beside it.
class MountPointLock
{
public:
    enum class Claim
    {
        Unavailable, // no lock file can be made there: nothing is known
        Busy,        // a running process holds it
        Fresh,       // the lock file is new: nobody used the name before
        LeftBehind,  // an earlier holder ended without cleaning up
    };

    MountPointLock() = default;
    ~MountPointLock() { Release(); }
    MountPointLock(const MountPointLock&) = delete;
    MountPointLock& operator=(const MountPointLock&) = delete;

    Claim Take(const std::string& mountPoint)
    {
        Release();
        const std::string path = mountPoint + ".lock";
        for (int attempt = 0; attempt < 3; ++attempt)
        {
            bool existed = false;
            UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!fd.Valid() && errno == ENOENT && attempt == 0)
            {
                // The folder of the mount points is made by the first mount;
                // without it a crash could not be told apart afterwards.
                const fs::path folder = fs::path(mountPoint).parent_path();
                if (!folder.empty() && ::mkdir(folder.c_str(), 0700) == 0)
                    fd.Reset(::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            }
            if (!fd.Valid() && errno == EEXIST)
            {
                existed = true;
                fd.Reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
                if (!fd.Valid() && errno == ENOENT)
                    continue; // removed by its holder meanwhile
            }
            if (!fd.Valid())
                return Claim::Unavailable;
            if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0)
                return errno == EWOULDBLOCK ? Claim::Busy : Claim::Unavailable;
            // The holder before us may have removed the name after we opened
            // it: a lock on a file that is no longer there protects nothing.
            struct stat held
            {
            }, named{};
            if (::fstat(fd.Get(), &held) != 0 || ::lstat(path.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
                held.st_dev != named.st_dev)
                continue;
            _fd = std::move(fd);
            _path = path;
            _mountPoint = mountPoint;
            _created = !existed;
            return existed ? Claim::LeftBehind : Claim::Fresh;
        }
        return Claim::Busy;
    }

    /// Lets go of a name that is not used; a lock file made for it goes.
    void Abandon()
    {
        if (_fd.Valid() && _created)
            ::unlink(_path.c_str());
        _fd.Reset();
    }

    /// Lets go once done; the lock file stays while the mount point does,
    /// so that a later install detaches it.
    void Release()
    {
        if (!_fd.Valid())
            return;
        struct stat st = {};
        if (::lstat(_mountPoint.c_str(), &st) != 0 && errno == ENOENT)
            ::unlink(_path.c_str());
        _fd.Reset();
    }

private:
    UniqueFd _fd;
    std::string _path;
    std::string _mountPoint;
    bool _created = false;
};

// The first mount point name that is free, or was left by a process that
// no longer runs and could be detached; `lock` then holds it.
std::string ChooseMountPoint(MountPointLock& lock, const std::function<void(const std::string&)>& unmount)
{
    const std::string base = Platform::MountPointBase();
    for (unsigned n = 0;; ++n)
    {
        const std::string candidate = n == 0 ? base : base + "-" + std::to_string(n);
        const MountPointLock::Claim claim = lock.Take(candidate);
        if (claim == MountPointLock::Claim::Busy)
            continue;
        if (!Exists(candidate))
            return candidate;
        if (claim == MountPointLock::Claim::LeftBehind)
        {
            Log().Log(Category, LogLevel::Info, "Detaching ", StreamQuoted(candidate),
                      ", left mounted by a process that no longer runs");
            unmount(candidate);
            if (!Exists(candidate))
                return candidate;
        }
        lock.Abandon();
    }
}

// Unmounts on every way out of Install, after the state has been stored.
class MountedImage
{
public:
    explicit MountedImage(std::function<void(const std::string&)> unmount) : _unmount(std::move(unmount)) {}
    ~MountedImage()
    {
        if (!_mounted)
            return;
        try
        {
            _unmount(_mountPoint);
        }
        catch (...)
        {
        }
    }
    MountedImage(const MountedImage&) = delete;
    MountedImage& operator=(const MountedImage&) = delete;

    void Set(const std::string& mountPoint)
    {
        _mountPoint = mountPoint;
        _mounted = true;
    }

private:
    std::function<void(const std::string&)> _unmount;
    std::string _mountPoint;
    bool _mounted = false;
};

} // namespace

void Installer::Install()
{
    // Released after the image is unmounted.
    MountPointLock lock;
    MountedImage image([this](const std::string& mountPoint) { Unmount(mountPoint); });
    try
    {
        Log().Log(Category, LogLevel::Info, "Run ", _installerPath, " ", _arguments);
        _progress.store(-1.0);

        // A folder is no installer, and nothing beside it is looked at.
        if (!NamesAFile(_installerPath) || !Exists(_installerPath) || fs::is_directory(fs::status(_installerPath)))
        {
            Log().Log(Category, LogLevel::Error, StreamQuoted(_installerPath), " does not exist");
            _state.store(ProductState::UpdateNeeded);
            return;
        }

        const std::string kind = InstallerKind(_installerPath);
        if (kind == ZipExtension)
        {
            InstallZip();
            return;
        }

        std::string target = _installerPath;
        if (kind == DiskImageExtension)
        {
            const std::string mountPoint = ChooseMountPoint(lock, [this](const std::string& stale) { Unmount(stale); });
            Log().Log(Category, LogLevel::Info, "Mounting installer.");
            bool mounted = false;
            target = MountImage(mountPoint, mounted);
            if (mounted)
                image.Set(mountPoint);
        }
        InstallTarget(target);
    }
    catch (const Poco::Exception& e)
    {
        Log().Log(Category, LogLevel::Error, "Failed to run installer: ", e.displayText());
        _state.store(ProductState::Error);
    }
    catch (const std::exception& e)
    {
        Log().Log(Category, LogLevel::Error, "Failed to run installer: ", e.what());
        _state.store(ProductState::Error);
    }
}

void Installer::InstallZip()
{
    const std::string destination =
        !_zipDestination.empty() ? _zipDestination : fs::path(_installerPath).parent_path().string();

    std::ifstream in(_installerPath, std::ios::binary);
    if (!in)
    {
        _state.store(ProductState::Error);
        return;
    }

    // The archive library refuses escaping names only through its error
    // event, and it follows links already in the destination: check every
    // entry before anything is written.
    const Poco::Zip::ZipArchive archive(in);
    if (archive.headerBegin() == archive.headerEnd() && !IsEmptyZip(_installerPath))
    {
        // The library finds no entry in a file that is no archive at all;
        // nothing was installed, so it must not count as complete.
        Log().Log(Category, LogLevel::Error, StreamQuoted(_installerPath), " is not a zip archive");
        _state.store(ProductState::Error);
        return;
    }
    for (auto it = archive.headerBegin(); it != archive.headerEnd(); ++it)
    {
        const std::string& name = it->second.getFileName();
        if (EscapesDestination(name) || PassesThroughLink(destination, name))
        {
            Log().Log(Category, LogLevel::Error, "Refusing to extract ", StreamQuoted(name), " from ", _installerPath,
                      ": it would be written outside ", StreamQuoted(destination));
            _state.store(ProductState::Error);
            return;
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
        Log().Log(Category, LogLevel::Error, "Refusing to extract ", _installerPath, " into ",
                  StreamQuoted(destination), ": ", notOurs);
        _state.store(ProductState::Error);
        return;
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
            Log().Log(Category, LogLevel::Error, "Failed to extract ", error, " from ", _installerPath);
        _state.store(ProductState::Error);
        return;
    }

    // The library writes every file 0644: give back the modes stored in the
    // archive so that installed programs stay executable.
    std::ifstream again(_installerPath, std::ios::binary);
    const std::map<std::string, mode_t> modes = StoredModes(again);
    for (const auto& name : report.extracted)
    {
        const auto mode = modes.find(name);
        if (mode != modes.end())
            fs::permissions(fs::path(destination) / name, fs::perms(mode->second));
    }
    _state.store(ProductState::InstallComplete);
}

std::string Installer::MountImage(const std::string& mountPoint, bool& mounted)
{
    mounted = false;
    try
    {
        if (!fs::is_regular_file(fs::status(_installerPath)))
        {
            Log().Log(Category, LogLevel::Error, StreamQuoted(_installerPath),
                      " is not a valid file and cannot be mounted");
        }
        else if (Exists(mountPoint))
        {
            Log().Log(Category, LogLevel::Error, "The target directory ", StreamQuoted(mountPoint), " already exists ");
        }
        else
        {
            const std::string command = ShellWord(Platform::DiskImageTool()) + " attach " + ShellQuote(_installerPath) +
                                        " -mountpoint " + ShellQuote(mountPoint);
            Log().Log(Category, LogLevel::Debug, command);
            const int value = std::system(command.c_str());
            Log().Log(Category, LogLevel::Debug, "Returned ", value);
            if (value == 0 && Exists(mountPoint))
            {
                Log().Log(Category, LogLevel::Debug, StreamQuoted(mountPoint), " has been succesfully mounted.");
                mounted = true;
            }
            else
            {
                Log().Log(Category, LogLevel::Error, "Failed to mount ", StreamQuoted(mountPoint), " (returned ", value,
                          ")");
            }
        }
    }
    catch (const fs::filesystem_error& e)
    {
        Log().Log(Category, LogLevel::Error, "Failed to mount volume for installer: ", e.what());
        mounted = false;
    }

    if (!mounted)
    {
        Log().Log(Category, LogLevel::Info, StreamQuoted(mountPoint),
                  " has not been mounted. Opening the dmg so that the user can install anyway.");
        return _installerPath;
    }

    try
    {
        if (!Exists(mountPoint))
            return std::string();
        // What is found is installed as root: only the image's own files
        // count, never what a link on it points to.
        if (fs::is_symlink(fs::symlink_status(mountPoint)))
            throw fs::filesystem_error(
                "the mount point is a symbolic link", fs::path(mountPoint),
                boost::system::errc::make_error_code(boost::system::errc::too_many_symbolic_link_levels));
        for (fs::directory_iterator it(mountPoint), end; it != end; ++it)
        {
            if (!fs::is_regular_file(it->symlink_status()))
                continue;
            const std::string path = it->path().string();
            if (PathExtension(path) == std::string(".") + PackageExtension)
            {
                Log().Log(Category, LogLevel::Debug, path, " has ", " the extension ", PackageExtension);
                return path;
            }
            Log().Log(Category, LogLevel::Debug, path, " does not have ", " the extension ", PackageExtension);
        }
    }
    catch (const fs::filesystem_error& e)
    {
        Log().Log("update_manager", LogLevel::Error, "Error when trying to find file with extension ", PackageExtension,
                  " in directory ", StreamQuoted(mountPoint), " : ", e.what());
    }
    return std::string();
}

void Installer::InstallTarget(const std::string& target)
{
    if (target.empty() || !Exists(target))
    {
        Log().Log(Category, LogLevel::Error, "Error during install of ", _installerPath);
        _state.store(ProductState::Error);
        return;
    }
    Log().Log(Category, LogLevel::Info, "Open", _silent ? " silent" : "", " installer ", target);
    if (_silent)
    {
        const std::string command =
            ShellWord(Platform::PackageInstallerTool()) + " -verboseR -target / -pkg " + ShellQuote(target);
        if (RunPrivileged(command))
        {
            _state.store(ProductState::InstallComplete);
        }
        else
        {
            Log().Log(Category, LogLevel::Error, "Error during install of ", _installerPath);
            _state.store(ProductState::Error);
        }
        return;
    }
    const std::string command = ShellWord(Platform::OpenerTool()) + " -W " + ShellQuote(target);
    if (std::system(command.c_str()) == 0)
    {
        _state.store(ProductState::InstallComplete);
    }
    else
    {
        Log().Log(Category, LogLevel::Error, "Error during install of ", _installerPath);
        _state.store(ProductState::Error);
    }
}

void Installer::Unmount(const std::string& mountPoint)
{
    try
    {
        if (!Exists(mountPoint))
            return;
        const std::string command = ShellWord(Platform::UnmountTool()) + " -f " + ShellQuote(mountPoint);
        const int value = std::system(command.c_str());
        if (value == 0 && !Exists(mountPoint))
            Log().Log(Category, LogLevel::Debug, StreamQuoted(mountPoint), " unmounted succesfully");
        else
            Log().Log(Category, LogLevel::Error, "Could not unmount ", StreamQuoted(mountPoint), " (returned ", value,
                      ")");
    }
    catch (const fs::filesystem_error& e)
    {
        Log().Log(Category, LogLevel::Error, "Failed to unmount", StreamQuoted(mountPoint), ": ", e.what());
    }
}

} // namespace Tolmera::UpdateManager
