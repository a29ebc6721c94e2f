#pragma once

#include "updatemanager/src/ProductKey.h"

#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace Tolmera::UpdateManager
{

/// What is known of a product locally: from the scanner definition and the
/// installed files, or built by hand by the caller.
struct ProductDescriptor
{
    ProductDescriptor(const ProductKey& key, const std::string& name, const std::string& installedVersion,
                      const std::string& installFolder);
    ProductDescriptor(const std::string& sku, const std::string& type, const std::string& name,
                      const std::string& installedVersion, const std::string& installFolder);

    /// Picks the first existing uninstaller candidate, unless the installed
    /// version is below `uninstallerMinVersion`.
    void ResolveUninstaller();

    /// The candidate at `uninstallerIndex` (the first when out of range);
    /// "" without candidates. Does not look at `uninstallerFound`.
    std::string GetUninstaller() const;

    ProductKey key;
    std::string name;
    std::string installedVersion;          ///< "not_installed" when not found
    std::vector<std::string> uninstallers; ///< candidate paths, in order
    bool uninstallerFound = false;
    std::string uninstallerMinVersion; ///< empty: no minimum
    std::size_t uninstallerIndex = 0;
    std::string installFolder; ///< default destination of a ".zip" install
    bool getResources = true;  ///< whether the resources server is asked
    boost::property_tree::ptree properties;
    std::string prefsPath;
};

} // namespace Tolmera::UpdateManager
