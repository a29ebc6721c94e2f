#pragma once

#include "updatemanager/src/transfer/MountPointLock.h"
#include "updatemanager/src/transfer/MountPointNames.h"
#include "updatemanager/src/transfer/TrustedFolder.h"

#include <string>

namespace Tolmera::UpdateManager
{

/// A disk image mounted for its install, and unmounted when the object goes.
///
/// The mount points lie in the mount point base's folder (MountPointNames
/// chooses among them), which must be a folder that nobody but us and root
/// may change (TrustedFolder, as the system's own folders are): what is
/// found on the image is installed with root rights, so nobody else may
/// plant or swap anything there. A folder that is not such a one is neither
/// used nor changed (unless it is ours to make afresh), and the image is
/// then not mounted. Everything inside that folder is done from its
/// descriptor; the paths handed to the disk-image tool are checked to still
/// name it.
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
    /// name free or lockable, included). Throws
    /// boost::filesystem::filesystem_error when a name cannot be examined.
    std::string MountAndFindPackage();

    /// How many names are tried ("updatemanager" to "updatemanager-99").
    static constexpr unsigned MaxMountPoints = MountPointNames::MaxMountPoints;

private:
    bool OpenFolder();
    bool Mount(const std::string& name);
    std::string FindPackage(const std::string& name);

    std::string _imagePath;
    TrustedFolder _folder;
    MountPointLock _lock; // after _folder: released before it closes
    std::string _mounted;
};

/// Unmounts the mount point `name` in `folder` with the unmount tool, when
/// it is there; the outcome is logged.
void UnmountAt(const TrustedFolder& folder, const std::string& name);

} // namespace Tolmera::UpdateManager
