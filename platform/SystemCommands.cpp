/*
 * Names the external tools the installers run and the base folder for mount points. On macOS these
 * are fixed system paths; elsewhere they are programs under the main bundle's resources folder,
 * and the mount base can be set through the environment.
 */
#include "platform/SystemCommands.h"

#include "platform/BundleResources.h"

#include <cstdlib>

namespace Tolmera::Platform
{

#ifdef __APPLE__

std::string DiskImageTool()
{
    return "/usr/bin/hdiutil";
}
std::string PackageInstallerTool()
{
    return "/usr/sbin/installer";
}
std::string OpenerTool()
{
    return "/usr/bin/open";
}
std::string UnmountTool()
{
    return "umount";
}
std::string MountPointBase()
{
    return "/Volumes/updatemanager";
}

#else

namespace
{

std::string StandIn(const std::string& name)
{
    // For example, "hdiutil" becomes the resources folder followed by "/bin/hdiutil".
    return MainBundleResourcesFolder() + "/bin/" + name;
}

} // namespace

std::string DiskImageTool()
{
    return StandIn("hdiutil");
}
std::string PackageInstallerTool()
{
    return StandIn("installer");
}
std::string OpenerTool()
{
    return StandIn("open");
}
std::string UnmountTool()
{
    return StandIn("umount");
}

std::string MountPointBase()
{
    const char* dir = std::getenv("TOLMERA_VOLUMES_DIR");
    // An empty TOLMERA_VOLUMES_DIR counts as unset; "/updatemanager" is appended either way.
    return std::string(dir && *dir ? dir : "/tmp/Tolmera/Volumes") + "/updatemanager";
}

#endif

std::string PackageMarkerName()
{
    return ".TolmeraPackage";
}

} // namespace Tolmera::Platform
