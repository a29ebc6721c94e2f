#pragma once

#include <string>

namespace Tolmera::Platform
{

/// The system tools that the installers run, and where images are mounted.
///
/// On macOS these are "/usr/bin/hdiutil", "/usr/sbin/installer",
/// "/usr/bin/open", "umount" and "/Volumes/updatemanager". On Linux they are
/// the project's stand-in programs in the bundle resources folder
/// ("bin/hdiutil", "bin/installer", "bin/open", "bin/umount") and the mount
/// point base "/tmp/Tolmera/Volumes/updatemanager"; "TOLMERA_VOLUMES_DIR"
/// replaces the folder in front of "updatemanager" (tests use it).
///
/// The stand-ins: the disk-image tool attaches an image (a tar archive) by
/// unpacking it at the mount point and detaches by removing it; the package
/// installer unpacks a package (a tar archive whose first member is the
/// regular file PackageMarkerName(); anything else is refused) under its
/// target, prefixed with "TOLMERA_INSTALL_ROOT" when set; the opener runs an
/// executable file and waits for it.
std::string DiskImageTool();
std::string PackageInstallerTool();
std::string OpenerTool();
std::string UnmountTool();
std::string MountPointBase();

/// The name of the first member of a stand-in package, which marks the tar
/// archive as a package (and is not installed).
std::string PackageMarkerName();

} // namespace Tolmera::Platform
