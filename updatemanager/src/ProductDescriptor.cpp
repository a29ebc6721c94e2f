#include "updatemanager/src/ProductDescriptor.h"

#include "updatemanager/src/Version.h"

#include <boost/filesystem/operations.hpp>

namespace Tolmera::UpdateManager
{

ProductDescriptor::ProductDescriptor(const ProductKey& key_, const std::string& name_,
                                     const std::string& installedVersion_, const std::string& installFolder_)
    : key(key_), name(name_), installedVersion(installedVersion_), installFolder(installFolder_)
{
}

ProductDescriptor::ProductDescriptor(const std::string& sku, const std::string& type, const std::string& name_,
                                     const std::string& installedVersion_, const std::string& installFolder_)
    : ProductDescriptor(ProductKey(sku, type), name_, installedVersion_, installFolder_)
{
}

void ProductDescriptor::ResolveUninstaller()
{
    uninstallerIndex = 0;
    uninstallerFound = false;
    if (uninstallers.empty())
        return;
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
    return uninstallerIndex < uninstallers.size() ? uninstallers[uninstallerIndex] : uninstallers.front();
}

} // namespace Tolmera::UpdateManager
