/*
 * Pairs a LockFile with the mount point name it guards. Take first lets go of any name held
 * before. Each release decides whether the lock file stays: a file this object created goes away
 * when the name turns out unused, and after use the file stays only while the mount point itself
 * is still present.
 */
#include "updatemanager/src/transfer/MountPointLock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace Tolmera::UpdateManager
{

namespace
{

const char* const LockSuffix = ".lock";

} // namespace

MountPointLock::Claim MountPointLock::Take(const TrustedFolder& folder, const std::string& name)
{
    ReleaseKeepingFileWhileMounted();
    // The LockFile outcome maps one to one onto Claim, except that a held lock splits into Fresh
    // or LeftBehind according to whether this Take created the file.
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

void MountPointLock::ReleaseRemovingOwnFile()
{
    // A lock file found already there is kept, because its mount point may still exist.
    if (_file.Created())
        _file.RemoveFileAndRelease();
    else
        _file.ReleaseKeepingFile();
}

void MountPointLock::ReleaseKeepingFileWhileMounted()
{
    if (!_file.Held())
        return;
    struct stat st = {};
    // The mount point is looked up without following links, relative to the held folder. Only a
    // definite "no such entry" removes the lock file; any other failure keeps it.
    if (::fstatat(_folder->Fd(), _name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
        _file.RemoveFileAndRelease();
    else
        _file.ReleaseKeepingFile();
}

} // namespace Tolmera::UpdateManager
