#include "updatemanager/src/UpdateManager.h"

#include "basictools/CLog.h"
#include "basictools/CSingleton.h"
#include "updatemanager/src/transfer/InstallThread.h"

#include <boost/filesystem/operations.hpp>

#include <stdexcept>

namespace Tolmera::UpdateManager
{

const std::string PlatformMac = "mac";
const std::string DefaultResourcesServer = "resources.tolmera.com";

namespace
{

const char* const Category = LogCategory::UpdateManager;
const char* const FixedDownloadFolder = "/tmp/Tolmera";

} // namespace

UpdateManager::UpdateManager(const std::string& definitionPath, const std::string& serverUrl,
                             const std::string& platformName, int mode)
    : scanner(definitionPath, platformName),
      server(serverUrl),
      scannerDefinitionPath(definitionPath),
      platform(platformName),
      downloadMode(mode)
{
    Logger().Log(Category, LogLevel::Info, " Initialize UpdateManager");

    if (!scannerDefinitionPath.empty() && !scanner.IsLoaded())
    {
        // A definition that was being rewritten when the last run ended may
        // be unreadable; the copy beside it is then the best there is.
        const std::string backup = scannerDefinitionPath + "_backup";
        if (boost::filesystem::exists(boost::filesystem::path(backup)))
        {
            scanner.Load(backup);
            scannerDefinitionPath = backup;
        }
    }
    downloadFolder = FixedDownloadFolder;
}

UpdateManager::~UpdateManager()
{
    Logger().Log(Category, LogLevel::Info, " Terminate UpdateManager");
    // The install thread holds pointers into the catalogue: it must be joined
    // before the members go. The members then go in reverse order, so every
    // downloader stops and awaits its task before the rest is released.
    CSingleton<InstallThread>::Destroy();
}

ProductEntry& UpdateManager::GetProductInfo(const ProductKey& key)
{
    const auto it = products.find(ResolveAlias(key));
    if (it == products.end())
        throw std::out_of_range("map::at:  key not found");
    return it->second;
}

void UpdateManager::SetRequestHeaders(const std::map<std::string, std::string>& headers)
{
    requestHeaders = headers;
}

ProductKey UpdateManager::ResolveAlias(const ProductKey& key) const
{
    const auto it = aliases.find(key);
    return it == aliases.end() ? key : it->second;
}

ProductEntry* UpdateManager::FindProduct(const ProductKey& key)
{
    const auto it = products.find(key);
    return it == products.end() ? nullptr : &it->second;
}

ProductEntry* UpdateManager::FindProductOrLog(const ProductKey& key, int level, const char* action)
{
    ProductEntry* entry = FindProduct(ResolveAlias(key));
    if (!entry)
        Logger().Log(Category, level, "Could not find product info for ", key.first, " while ", action);
    return entry;
}

} // namespace Tolmera::UpdateManager
