/*
 * Builds product descriptors and picks which uninstaller candidate applies: ResolveUninstaller
 * records the first existing candidate in uninstallerIndex and uninstallerFound, and
 * GetUninstaller reads that index back, so callers resolve before reading.
 */
#include "updatemanager/src/ProductDescriptor.h"

#include "updatemanager/src/Version.h"

#include <boost/filesystem/operations.hpp>

namespace Tolmera::UpdateManager
{

ProductDescriptor::ProductDescriptor(const ProductKey& key, const std::string& name,
                                     const std::string& installedVersion, const std::string& installFolder)
    : key(key), name(name), installedVersion(installedVersion), installFolder(installFolder)
{
}

ProductDescriptor::ProductDescriptor(const std::string& sku, const std::string& type, const std::string& name,
                                     const std::string& installedVersion, const std::string& installFolder)
    : ProductDescriptor(ProductKey(sku, type), name, installedVersion, installFolder)
{
}

void ProductDescriptor::ResolveUninstaller()
{
    // Both results are reset first, so every early return leaves "not found" with index 0, and
    // GetUninstaller then yields the first candidate.
    uninstallerIndex = 0;
    uninstallerFound = false;
    if (uninstallers.empty())
        return;
    // An installed version below the minimum leaves the uninstaller unresolved even when a
    // candidate file exists.
    if (!uninstallerMinVersion.empty() && ParseVersion(installedVersion) < ParseVersion(uninstallerMinVersion))
        return;
    for (std::size_t i = 0; i < uninstallers.size(); ++i)
    {
        boost::system::error_code ec;
        // A path whose existence cannot be determined counts as absent.
        if (boost::filesystem::exists(uninstallers[i], ec) && !ec)
        {
            uninstallerFound = true;
            uninstallerIndex = i;
            return;
        }
    }
}

std::string ProductDescriptor::GetUninstaller() const
{
    if (uninstallers.empty())
        return std::string();
    // An index past the end falls back to the first candidate rather than failing.
    return uninstallerIndex < uninstallers.size() ? uninstallers[uninstallerIndex] : uninstallers.front();
}

} // namespace Tolmera::UpdateManager
