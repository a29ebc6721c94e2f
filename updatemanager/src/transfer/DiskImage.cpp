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
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = boost::filesystem;

namespace Tolmera::UpdateManager
{

namespace
{

const char* const Category = LogCategory::Install;
const char* const PackageExtension = "pkg";
const char* const LockSuffix = ".lock";

// The number of a mount point name (0 for the base itself), or -1 when
// `name` is no mount point name.
long MountPointNumber(const std::string& name, const std::string& base)
{
    if (name == base)
        return 0;
    const std::string prefix = base + "-";
    if (name.size() <= prefix.size() || name.size() > prefix.size() + 9 ||
        name.compare(0, prefix.size(), prefix) != 0 ||
        name.find_first_not_of("0123456789", prefix.size()) != std::string::npos || name[prefix.size()] == '0')
        return -1;
    return std::stol(name.substr(prefix.size()));
}

fs::filesystem_error SystemError(const std::string& what, const std::string& path, int error)
{
    return fs::filesystem_error(what, fs::path(path),
                                boost::system::error_code(error, boost::system::system_category()));
}

} // namespace

MountPointLock::Claim MountPointLock::Take(const PrivateFolder& folder, const std::string& name)
{
    Release();
    switch (_file.Take(folder.Fd(), name + LockSuffix))
    {
    case LockFile::Claim::Held:
        _folder = &folder;
        _name = name;
        return _file.Created() ? Claim::Fresh : Claim::LeftBehind;
    case LockFile::Claim::Busy:
        return Claim::Busy;
    case LockFile::Claim::Refused:
        return Claim::Refused;
    case LockFile::Claim::Unavailable:
        break;
    }
    return Claim::Unavailable;
}

void MountPointLock::Abandon()
{
    if (_file.Created())
        _file.Release();
    else
        _file.ReleaseKeepingFile();
}

void MountPointLock::Release()
{
    if (!_file.Held())
        return;
    struct stat st = {};
    if (::fstatat(_folder->Fd(), _name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
        _file.Release();
    else
        _file.ReleaseKeepingFile();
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
    _folder = PrivateFolder::Open(folder, FolderOwner::UsOrRoot);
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
    const auto notMounted = [this](const std::string& mountPoint) {
        Logger().Log(Category, LogLevel::Info, StreamQuoted(mountPoint),
                     " has not been mounted. Opening the dmg so that the user can install anyway.");
        return _imagePath;
    };
    // A folder we may not trust is not looked into: nothing of it is used.
    if (!OpenFolder())
        return notMounted(Platform::MountPointBase());
    const std::string name = ChooseName();
    if (name.empty())
        return notMounted(Platform::MountPointBase());
    const std::string mountPoint = _folder / name;
    DetachLeftBehind(name);
    if (!Mount(name))
        return notMounted(mountPoint);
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
// runs and could be detached; _lock then holds it. "" when none of the
// first MaxMountPoints is, or when a lock cannot be taken at all.
std::string DiskImage::ChooseName()
{
    const std::string base = fs::path(Platform::MountPointBase()).filename().string();
    for (unsigned n = 0; n < MaxMountPoints; ++n)
    {
        const std::string candidate = n == 0 ? base : base + "-" + std::to_string(n);
        const MountPointLock::Claim claim = _lock.Take(_folder, candidate);
        if (claim == MountPointLock::Claim::Busy)
            continue;
        // Whatever keeps this lock from us (no space, no descriptor left)
        // keeps the others too; a name used without its lock could be
        // another install's at the same time. In a folder that only root
        // may write to, as the system's own are, no lock file can ever be
        // made by us: there the name goes by whether it exists.
        if (claim == MountPointLock::Claim::Unavailable && _folder.WeMayWrite())
        {
            Logger().Log(Category, LogLevel::Error, "Cannot take the lock of ", StreamQuoted(_folder / candidate), ": ",
                         _lock.Error());
            return std::string();
        }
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
    Logger().Log(Category, LogLevel::Error, "No mount point is free in ", StreamQuoted(_folder.Path()), ": the first ",
                 MaxMountPoints, " names are all taken");
    return std::string();
}

// ChooseName has looked at every name below the one in use; a process that
// was killed beside other installs may have left one above it, which no
// later install would reach while the lower names are free.
void DiskImage::DetachLeftBehind(const std::string& inUse)
{
    const std::string base = fs::path(Platform::MountPointBase()).filename().string();
    const long inUseNumber = MountPointNumber(inUse, base);
    try
    {
        for (const auto& entry : FolderEntries(_folder.Fd(), _folder.Path()))
        {
            const std::size_t suffix = std::char_traits<char>::length(LockSuffix);
            if (entry.size() <= suffix || entry.compare(entry.size() - suffix, suffix, LockSuffix) != 0)
                continue;
            const std::string name = entry.substr(0, entry.size() - suffix);
            if (MountPointNumber(name, base) <= inUseNumber)
                continue;
            MountPointLock lock;
            if (lock.Take(_folder, name) != MountPointLock::Claim::LeftBehind)
            {
                lock.Abandon();
                continue;
            }
            if (!ExistsAt(name))
                continue; // only its lock file was left: it goes with the release
            Logger().Log(Category, LogLevel::Info, "Detaching ", StreamQuoted(_folder / name),
                         ", left mounted by a process that no longer runs");
            Unmount(name);
        }
    }
    catch (const fs::filesystem_error& e)
    {
        Logger().Log(Category, LogLevel::Warning, "Cannot look for mount points left behind in ",
                     StreamQuoted(_folder.Path()), ": ", e.what());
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
