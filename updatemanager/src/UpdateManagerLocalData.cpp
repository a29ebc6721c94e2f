// Local data: installer paths and the products' installation records.
#include "updatemanager/src/UpdateManager.h"

#include "basictools/CLog.h"
#include "updatemanager/src/InstallerFileName.h"
#include "updatemanager/src/OsSupport.h"
#include "updatemanager/src/ProductState.h"
#include "updatemanager/src/transfer/HttpSession.h"

#include <sstream>

namespace Tolmera::UpdateManager
{

namespace
{

const char* const Category = LogCategory::UpdateManager;

/// States in which the record keeps the address and file of the download
/// or install under way.
bool KeepsInstallerFile(int state)
{
    // ComputeLocalData leaves the address and path of an installer in one of these states as they
    // are, even when the product's permalink has changed.
    return state == DownloadInProgress || state == DownloadPaused || state == DownloadInterrupted ||
           state == InstallerStart || state == InstallInProgress;
}

} // namespace

// Builds a multi-line debug description of one product. The permalink goes through UrlForLog
// before it is written.
std::string LocalDataText(const ProductEntry& entry)
{
    const ProductInfo& info = entry.info;
    std::ostringstream text;
    text << "Data for " << info.name << ":"
         << "\n  URL:            " << UrlForLog(info.permalink) << "\n  SKU:            " << info.key.first
         << "\n  Type:           " << info.key.second << "\n  Local version:  " << info.installedVersion
         << "\n  Latest Version: " << info.latestVersion << "\n  Installer File: " << entry.installer.GetPath()
         << "\n  Status:         " << StateToString(entry.installer.GetState());
    return text.str();
}

// Joins downloadFolder with the file name that InstallerFileName derives from the address. When no
// name can be derived, the folder itself is returned, which the IsInsideFolder checks before
// downloading or removing then refuse.
boost::filesystem::path UpdateManager::GetInstallerPath(const std::string& url) const
{
    const std::string name = InstallerFileName(url);
    boost::filesystem::path path(downloadFolder);
    if (!name.empty())
        path /= name;
    return path;
}

// Initialises the installer of each entry in [first, last) on its first pass and refreshes it
// afterwards. It then logs all products and announces that the list changed. Only a first
// computation sends a ProductChangedEvent.
void UpdateManager::ComputeLocalData(ProductMap::iterator first, ProductMap::iterator last)
{
    for (auto it = first; it != last; ++it)
    {
        ProductEntry& entry = it->second;
        Installer& installer = entry.installer;
        const ProductInfo& info = entry.info;
        const boost::filesystem::path path = GetInstallerPath(info.permalink);
        const bool firstComputation = !installer.IsInitialised();
        if (!firstComputation)
        {
            // The installer counts as moved when the permalink, or the path derived from it,
            // differs from what the installer holds. While a download or install is under way the
            // old address is kept; OnDownloadComplete later sees the mismatch and calls
            // UpdateProduct.
            const bool moved =
                info.permalink != installer.GetUrl() || path != boost::filesystem::path(installer.GetPath());
            if (moved && !KeepsInstallerFile(installer.GetState()))
                installer.SetUrlAndPath(info.permalink, path.string());
            installer.ComputeState(info.installedVersion, info.latestVersion);
        }
        else
        {
            // Init receives the Unknown state along with both versions.
            installer.Init(ProductKey(it->first), info.permalink, path.string(), info.GetUninstaller(),
                           ProductState::Unknown, info.installedVersion, info.latestVersion);
        }
        // An unsupported OS blocks only a needed update; other states stand.
        if (installer.GetState() == UpdateNeeded && !IsOsSupported(info))
            installer.SetState(OsNotSupported);
        if (firstComputation)
            EventSource<ProductChangedEvent>::Notify(ProductChangedEvent{it->first});
    }
    LogLocalData();
    EventSource<ProductListChangedEvent>::Notify(ProductListChangedEvent{});
}

void UpdateManager::LogLocalData()
{
    CLog* log = &Logger();
    // The text of every product is built only when debug logging is on.
    if (!log->IsEnabled(Category, LogLevel::Debug))
        return;
    log->Log(Category, LogLevel::Debug, "  Local computed data:");
    for (const auto& product : products)
        log->Log(Category, LogLevel::Debug, LocalDataText(product.second));
}

} // namespace Tolmera::UpdateManager
