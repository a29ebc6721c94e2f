/*
 * Locates resource files: the folder comes from an environment override or from the executable's
 * own directory, and a named resource is returned only when stat finds it.
 */
#include "platform/BundleResources.h"

#include "basictools/Paths.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace Tolmera::Platform
{

std::string MainBundleResourcesFolder()
{
    const char* overridden = std::getenv("TOLMERA_RESOURCES_DIR");
    if (overridden && *overridden)
        return overridden;

    const std::string path = GetExecutablePath();
    const std::size_t slash = path.rfind('/');
    // A path without a slash yields "", which FindBundleResource treats as having no folder.
    if (slash == std::string::npos)
        return std::string();
    return path.substr(0, slash) + "/Resources";
}

std::string FindBundleResource(const std::string& name)
{
    const std::string folder = MainBundleResourcesFolder();
    if (folder.empty() || name.empty())
        return std::string();
    const std::string path = folder + "/" + name;
    struct stat st = {};
    if (stat(path.c_str(), &st) != 0)
        return std::string();
    return path;
}

} // namespace Tolmera::Platform
