#pragma once

#include "basictools/LockFile.h"
#include "updatemanager/src/transfer/PrivateFolder.h"

#include <string>

namespace Tolmera::UpdateManager
{

/// Holds one mount point name for the time of an install: a LockFile beside
/// it (name + ".lock"), which the system lets go when the process ends,
/// however it ends. A lock file that is there but held by nobody was left by
/// a process that no longer runs, and so is the mount point beside it. One
/// that is not a regular file of ours is refused.
class MountPointLock
{
public:
    enum class Claim
    {
        Unavailable, // no lock can be taken there (no space, no descriptor
                     // left, ...): the name is not ours to use
        Refused,     // something that is not a lock file of ours is there
        Busy,        // a running process holds it
        Fresh,       // the lock file is new: nobody used the name before
        LeftBehind,  // an earlier holder ended without cleaning up
    };

    MountPointLock() = default;
    ~MountPointLock() { Release(); }
    MountPointLock(const MountPointLock&) = delete;
    MountPointLock& operator=(const MountPointLock&) = delete;

    /// Tries to hold `name` inside `folder`, which must outlive the lock.
    Claim Take(const PrivateFolder& folder, const std::string& name);

    /// Lets go of a name that is not used; a lock file made for it goes.
    void Abandon();

    /// Lets go once done; the lock file stays while the mount point does,
    /// so that a later install detaches it.
    void Release();

    /// Why the last Take() was Unavailable or Refused; "" otherwise.
    const std::string& Error() const { return _file.Error(); }

private:
    const PrivateFolder* _folder = nullptr;
    std::string _name;
    LockFile _file;
};

/// A disk image mounted for its install, and unmounted when the object goes.
///
/// Mount points are named from the mount point base ("updatemanager", then
/// "updatemanager-1", "-2", ...) in the base's folder, which must be a
/// folder that nobody but us and root may change (PrivateFolder, as the
/// system's own folders are): what is found on the image is installed with
/// root rights, so nobody else may plant or swap anything there. A folder
/// that is not such a one is neither used nor changed (unless it is ours to
/// make afresh), and the image is then not mounted. Everything inside that
/// folder is done from its descriptor; the paths handed to the disk-image
/// tool are checked to still name it. Mount points left by installs that no
/// longer run are detached by the next install.
class DiskImage
{
public:
    explicit DiskImage(const std::string& imagePath) : _imagePath(imagePath) {}
    ~DiskImage(); ///< unmounts what was mounted, then lets go of the name
    DiskImage(const DiskImage&) = delete;
    DiskImage& operator=(const DiskImage&) = delete;

    /// Opens the folder of the mount points, chooses a mount point among the
    /// first MaxMountPoints names, mounts the image on it and returns what
    /// to install: the first regular file of its top folder whose extension
    /// is "pkg" ("" when there is none), or the image itself when it could
    /// not be mounted (the folder of the mount points not trusted, or no
    /// name free, included). Throws
    /// boost::filesystem::filesystem_error when a name cannot be examined.
    std::string MountAndFindPackage();

    /// How many names are tried ("updatemanager" to "updatemanager-99").
    static constexpr unsigned MaxMountPoints = 100;

private:
    bool OpenFolder();
    std::string ChooseName();
    void DetachLeftBehind(const std::string& inUse);
    bool Mount(const std::string& name);
    std::string FindPackage(const std::string& name);
    void Unmount(const std::string& name);
    bool ExistsAt(const std::string& name) const;

    std::string _imagePath;
    PrivateFolder _folder;
    MountPointLock _lock; // after _folder: released before it closes
    std::string _mounted;
};

} // namespace Tolmera::UpdateManager
