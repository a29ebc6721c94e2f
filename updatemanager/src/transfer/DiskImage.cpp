#include "updatemanager/src/transfer/DiskImage.h"

#include "basictools/CLog.h"
#include "basictools/Paths.h"
#include "platform/SystemCommands.h"
#include "updatemanager/src/transfer/ShellQuote.h"

#include <boost/filesystem.hpp>

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = boost::filesystem;

namespace Tolmera::UpdateManager
{

namespace
{

const char* const Category = "install";
const char* const PackageExtension = "pkg";
const char* const LockSuffix = ".lock";

fs::filesystem_error SystemError(const std::string& what, const std::string& path, int error)
{
    return fs::filesystem_error(what, fs::path(path),
                                boost::system::error_code(error, boost::system::system_category()));
}

} // namespace

MountPointLock::Claim MountPointLock::Take(const PrivateFolder& folder, const std::string& name)
{
    Release();
    const std::string lockName = name + LockSuffix;
    // Never blocking: a named pipe planted there would hold the open.
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        bool existed = false;
        UniqueFd fd(::openat(folder.Fd(), lockName.c_str(), flags | O_CREAT | O_EXCL, 0600));
        if (!fd.Valid() && errno == EEXIST)
        {
            existed = true;
            fd.Reset(::openat(folder.Fd(), lockName.c_str(), flags));
            if (!fd.Valid() && errno == ENOENT)
                continue; // removed by its holder meanwhile
            if (!fd.Valid() && errno == ELOOP)
                return Claim::Refused;
        }
        if (!fd.Valid())
            return Claim::Unavailable;
        struct stat held = {};
        if (::fstat(fd.Get(), &held) != 0)
            return Claim::Unavailable;
        if (!S_ISREG(held.st_mode) || held.st_uid != ::geteuid())
            return Claim::Refused;
        if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0)
            return errno == EWOULDBLOCK ? Claim::Busy : Claim::Unavailable;
        // The holder before us may have removed the name after we opened
        // it: a lock on a file that is no longer there protects nothing.
        struct stat named = {};
        if (::fstatat(folder.Fd(), lockName.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || held.st_ino != named.st_ino ||
            held.st_dev != named.st_dev)
            continue;
        _folder = &folder;
        _fd = std::move(fd);
        _name = name;
        _created = !existed;
        return existed ? Claim::LeftBehind : Claim::Fresh;
    }
    return Claim::Busy;
}

void MountPointLock::Abandon()
{
    if (_fd.Valid() && _created)
        ::unlinkat(_folder->Fd(), (_name + LockSuffix).c_str(), 0);
    _fd.Reset();
}

void MountPointLock::Release()
{
    if (!_fd.Valid())
        return;
    struct stat st = {};
    if (::fstatat(_folder->Fd(), _name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
        ::unlinkat(_folder->Fd(), (_name + LockSuffix).c_str(), 0);
    _fd.Reset();
}

DiskImage::~DiskImage()
{
    if (_mounted.empty())
        return;
    try
    {
        Unmount(_mounted);
    }
    catch (...)
    {
    }
}

bool DiskImage::OpenFolder()
{
    const std::string folder = fs::path(Platform::MountPointBase()).parent_path().string();
    _folder = PrivateFolder::Open(folder);
    if (!_folder.Replaced().empty())
        Logger().Log(Category, LogLevel::Warning, "Made ", StreamQuoted(folder), " afresh: ", _folder.Replaced());
    if (_folder.IsOpen())
        return true;
    Logger().Log(Category, LogLevel::Error, "Refusing to mount ", _imagePath, " in ", StreamQuoted(folder), ": ",
                 _folder.Problem());
    return false;
}

std::string DiskImage::MountAndFindPackage()
{
    const std::string name = ChooseName();
    const std::string mountPoint = _folder / name;
    Logger().Log(Category, LogLevel::Info, "Mounting installer.");
    if (!Mount(name))
    {
        Logger().Log(Category, LogLevel::Info, StreamQuoted(mountPoint),
                     " has not been mounted. Opening the dmg so that the user can install anyway.");
        return _imagePath;
    }
    _mounted = name;
    try
    {
        return FindPackage(name);
    }
    catch (const fs::filesystem_error& e)
    {
        Logger().Log(LogCategory::UpdateManager, LogLevel::Error, "Error when trying to find file with extension ",
                     PackageExtension, " in directory ", StreamQuoted(mountPoint), " : ", e.what());
    }
    return std::string();
}

// The first name that is free, or was left by a process that no longer
// runs and could be detached; _lock then holds it.
std::string DiskImage::ChooseName()
{
    const std::string base = fs::path(Platform::MountPointBase()).filename().string();
    for (unsigned n = 0;; ++n)
    {
        const std::string candidate = n == 0 ? base : base + "-" + std::to_string(n);
        const MountPointLock::Claim claim = _lock.Take(_folder, candidate);
        if (claim == MountPointLock::Claim::Busy)
            continue;
        if (claim == MountPointLock::Claim::Refused)
        {
            Logger().Log(Category, LogLevel::Warning, "Passing over ", StreamQuoted(_folder / candidate),
                         ": its lock file is not a regular file of ours");
            continue;
        }
        if (!ExistsAt(candidate))
            return candidate;
        if (claim == MountPointLock::Claim::LeftBehind)
        {
            Logger().Log(Category, LogLevel::Info, "Detaching ", StreamQuoted(_folder / candidate),
                         ", left mounted by a process that no longer runs");
            Unmount(candidate);
            if (!ExistsAt(candidate))
                return candidate;
        }
        _lock.Abandon();
    }
}

bool DiskImage::Mount(const std::string& name)
{
    const std::string mountPoint = _folder / name;
    try
    {
        if (!fs::is_regular_file(fs::status(_imagePath)))
        {
            Logger().Log(Category, LogLevel::Error, StreamQuoted(_imagePath),
                         " is not a valid file and cannot be mounted");
            return false;
        }
        if (ExistsAt(name))
        {
            Logger().Log(Category, LogLevel::Error, "The target directory ", StreamQuoted(mountPoint),
                         " already exists ");
            return false;
        }
        // The tool works by path: the path must still lead to the folder
        // that was checked.
        if (!_folder.StillAt())
            throw SystemError("the folder of the mount points has moved", _folder.Path(), ESTALE);
        const std::string command = ShellWord(Platform::DiskImageTool()) + " attach " + ShellQuote(_imagePath) +
                                    " -mountpoint " + ShellQuote(mountPoint);
        Logger().Log(Category, LogLevel::Debug, command);
        const int value = std::system(command.c_str());
        Logger().Log(Category, LogLevel::Debug, "Returned ", value);
        if (value == 0 && ExistsAt(name))
        {
            Logger().Log(Category, LogLevel::Debug, StreamQuoted(mountPoint), " has been succesfully mounted.");
            return true;
        }
        Logger().Log(Category, LogLevel::Error, "Failed to mount ", StreamQuoted(mountPoint), " (returned ", value,
                     ")");
    }
    catch (const fs::filesystem_error& e)
    {
        Logger().Log(Category, LogLevel::Error, "Failed to mount volume for installer: ", e.what());
    }
    return false;
}

std::string DiskImage::FindPackage(const std::string& name)
{
    const std::string mountPoint = _folder / name;
    if (!ExistsAt(name))
        return std::string();
    // What is found is installed as root: only the image's own files
    // count, never what a link on it points to, and only on a mount point
    // that nobody else may have filled.
    const UniqueFd fd(::openat(_folder.Fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.Valid())
        throw SystemError(errno == ELOOP ? "the mount point is a symbolic link" : "cannot open the mount point",
                          mountPoint, errno);
    struct stat st = {};
    if (::fstat(fd.Get(), &st) != 0)
        throw SystemError("cannot examine the mount point", mountPoint, errno);
    const std::string notOurs = WhyNotOursAlone(st);
    if (!notOurs.empty())
        throw SystemError("the mount point is not ours alone (" + notOurs + ")", mountPoint, EPERM);

    for (const auto& entry : FolderEntries(fd.Get(), mountPoint))
    {
        struct stat entrySt = {};
        if (::fstatat(fd.Get(), entry.c_str(), &entrySt, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(entrySt.st_mode))
            continue;
        const std::string path = mountPoint + "/" + entry;
        if (PathExtension(path) == std::string(".") + PackageExtension)
        {
            Logger().Log(Category, LogLevel::Debug, path, " has ", " the extension ", PackageExtension);
            if (!_folder.StillAt())
                throw SystemError("the folder of the mount points has moved", _folder.Path(), ESTALE);
            return path;
        }
        Logger().Log(Category, LogLevel::Debug, path, " does not have ", " the extension ", PackageExtension);
    }
    return std::string();
}

void DiskImage::Unmount(const std::string& name)
{
    const std::string mountPoint = _folder / name;
    try
    {
        if (!ExistsAt(name))
            return;
        const std::string command = ShellWord(Platform::UnmountTool()) + " -f " + ShellQuote(mountPoint);
        const int value = std::system(command.c_str());
        if (value == 0 && !ExistsAt(name))
            Logger().Log(Category, LogLevel::Debug, StreamQuoted(mountPoint), " unmounted succesfully");
        else
            Logger().Log(Category, LogLevel::Error, "Could not unmount ", StreamQuoted(mountPoint), " (returned ",
                         value, ")");
    }
    catch (const fs::filesystem_error& e)
    {
        Logger().Log(Category, LogLevel::Error, "Failed to unmount", StreamQuoted(mountPoint), ": ", e.what());
    }
}

bool DiskImage::ExistsAt(const std::string& name) const
{
    struct stat st = {};
    if (::fstatat(_folder.Fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    if (errno == ENOENT)
        return false;
    throw SystemError("cannot examine", _folder / name, errno);
}

} // namespace Tolmera::UpdateManager
