/*
 * Mounts a disk image under a folder that only this user or root may change, finds the install
 * package on it, and unmounts it when the object goes. MountAndFindPackage drives the steps in
 * order: OpenFolder checks the folder, MountPointNames picks a name under _lock, Mount runs the
 * disk-image tool, and FindPackage lists the image's top folder from a descriptor. _mounted holds
 * the name only once a mount succeeded, and the destructor passes it to UnmountAt. Any failure
 * before mounting makes the image path itself the answer.
 */
#include "updatemanager/src/transfer/DiskImage.h"

#include "basictools/CLog.h"
#include "basictools/FolderListing.h"
#include "basictools/Paths.h"
#include "platform/SystemCommands.h"
#include "updatemanager/src/transfer/ShellQuote.h"

#include <boost/filesystem.hpp>

#include <cerrno>
#include <cstdlib>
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

// Wraps an errno value as a filesystem_error, so the checks below throw the one type that Mount
// and MountAndFindPackage catch.
fs::filesystem_error SystemError(const std::string& what, const std::string& path, int error)
{
    return fs::filesystem_error(what, fs::path(path),
                                boost::system::error_code(error, boost::system::system_category()));
}

} // namespace

DiskImage::~DiskImage()
{
    // An empty _mounted means nothing was mounted, so there is nothing to undo.
    if (_mounted.empty())
        return;
    try
    {
        UnmountAt(_folder, _mounted);
    }
    catch (...)
    {
    }
}

bool DiskImage::OpenFolder()
{
    // The folder is the parent of the base path: a base of a/b gives the folder a.
    const std::string folder = fs::path(Platform::MountPointBase()).parent_path().string();
    _folder = TrustedFolder::Open(folder, FolderOwner::UsOrRoot);
    // A non-empty Replaced() only adds a warning; whether the folder may be used is decided by
    // IsOpen alone.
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
    // Each early exit returns the image path, so the caller can still open the dmg for the user.
    const auto notMounted = [this](const std::string& mountPoint) {
        Logger().Log(Category, LogLevel::Info, StreamQuoted(mountPoint),
                     " has not been mounted. Opening the dmg so that the user can install anyway.");
        return _imagePath;
    };
    // A folder we may not trust is not looked into: nothing of it is used.
    if (!OpenFolder())
        return notMounted(Platform::MountPointBase());
    MountPointNames names(_folder);
    // An empty name means no name was free or lockable.
    const std::string name = names.Choose(_lock);
    if (name.empty())
        return notMounted(Platform::MountPointBase());
    const std::string mountPoint = _folder / name;
    names.DetachLeftBehind(name);
    if (!Mount(name))
        return notMounted(mountPoint);
    // This is set only after a successful mount, so the destructor never unmounts a name it did
    // not mount.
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
    // Once mounted, a failure to find the package gives "" rather than the image path; the
    // destructor still unmounts.
    return std::string();
}

bool DiskImage::Mount(const std::string& name)
{
    const std::string mountPoint = _folder / name;
    try
    {
        // fs::status may throw filesystem_error, which the catch below turns into a failed mount.
        if (!fs::is_regular_file(fs::status(_imagePath)))
        {
            Logger().Log(Category, LogLevel::Error, StreamQuoted(_imagePath),
                         " is not a valid file and cannot be mounted");
            return false;
        }
        // An entry already under the name is refused rather than mounted over.
        if (_folder.Has(name))
        {
            Logger().Log(Category, LogLevel::Error, "The target directory ", StreamQuoted(mountPoint),
                         " already exists ");
            return false;
        }
        // The tool works by path: the path must still lead to the folder
        // that was checked.
        if (!_folder.StillAt())
            throw SystemError("the folder of the mount points has moved", _folder.Path(), ESTALE);
        // Both paths are shell-quoted because std::system hands the whole command to the shell.
        const std::string command = ShellWord(Platform::DiskImageTool()) + " attach " + ShellQuote(_imagePath) +
                                    " -mountpoint " + ShellQuote(mountPoint);
        Logger().Log(Category, LogLevel::Debug, command);
        const int value = std::system(command.c_str());
        Logger().Log(Category, LogLevel::Debug, "Returned ", value);
        // A zero status alone is not enough: the mount point must now also be present in the
        // folder.
        if (value == 0 && _folder.Has(name))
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

// Returns the first regular .pkg entry's path, or "" when the mount point is gone or nothing
// matches. It throws filesystem_error when the mount point or its listing cannot be checked.
std::string DiskImage::FindPackage(const std::string& name)
{
    const std::string mountPoint = _folder / name;
    if (!_folder.Has(name))
        return std::string();
    // What is found is installed as root: only the image's own files
    // count, never what a link on it points to, and only on a mount point
    // that nobody else may have filled.
    const UniqueFd fd(::openat(_folder.Fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // With O_NOFOLLOW, openat fails with ELOOP on a symbolic link, and that case gets its own
    // message.
    if (!fd.Valid())
        throw SystemError(errno == ELOOP ? "the mount point is a symbolic link" : "cannot open the mount point",
                          mountPoint, errno);
    struct stat st = {};
    if (::fstat(fd.Get(), &st) != 0)
        throw SystemError("cannot examine the mount point", mountPoint, errno);
    // WhyNotTrusted gives a reason text, which is empty when the stat result passes.
    const std::string notOurs = WhyNotTrusted(st);
    if (!notOurs.empty())
        throw SystemError("the mount point is not ours alone (" + notOurs + ")", mountPoint, EPERM);

    std::vector<std::string> entries;
    int error = 0;
    if (!FolderListing::All(fd.Get(), entries, error))
        throw SystemError("cannot list the folder", mountPoint, error);
    for (const auto& entry : entries)
    {
        struct stat entrySt = {};
        // Entries are examined relative to the descriptor without following links, so a link named
        // x.pkg is skipped even when it leads to a regular file.
        if (::fstatat(fd.Get(), entry.c_str(), &entrySt, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(entrySt.st_mode))
            continue;
        const std::string path = mountPoint + "/" + entry;
        // The dot is part of the comparison: a.pkg matches, while a.pkg.zip does not.
        if (PathExtension(path) == std::string(".") + PackageExtension)
        {
            Logger().Log(Category, LogLevel::Debug, path, " has ", " the extension ", PackageExtension);
            // Checked again just before returning, because the caller uses this path by name and
            // not through the descriptor.
            if (!_folder.StillAt())
                throw SystemError("the folder of the mount points has moved", _folder.Path(), ESTALE);
            return path;
        }
        Logger().Log(Category, LogLevel::Debug, path, " does not have ", " the extension ", PackageExtension);
    }
    return std::string();
}

void UnmountAt(const TrustedFolder& folder, const std::string& name)
{
    const std::string mountPoint = folder / name;
    try
    {
        // A missing name means there is nothing to unmount, and the call returns quietly.
        if (!folder.Has(name))
            return;
        const std::string command = ShellWord(Platform::UnmountTool()) + " -f " + ShellQuote(mountPoint);
        const int value = std::system(command.c_str());
        // Success needs both a zero status and the name gone from the folder; otherwise an error
        // is only logged.
        if (value == 0 && !folder.Has(name))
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

} // namespace Tolmera::UpdateManager
