// Download control: launching, queueing, stopping and cancelling downloads,
// and launching installs.
#include "updatemanager/src/UpdateManager.h"

#include "basictools/CLog.h"
#include "basictools/Paths.h"
#include "updatemanager/src/DownloadFolder.h"
#include "updatemanager/src/ProductState.h"

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace Tolmera::UpdateManager
{

namespace
{

const char* const Category = LogCategory::UpdateManager;

// True for the five states from which LaunchDownload may start a download without
// DownloadFlagForce. For any other state it logs a warning and returns false.
bool StartsDownload(int state)
{
    return state == UpdateNeeded || state == WaitingForOtherDownloads || state == DownloadPaused ||
           state == DownloadInterrupted || state == DownloadError;
}

} // namespace

// Returns true both when the download starts and when it is only queued behind another product. It
// returns false when the product is unknown, its state forbids a start, its size is out of range
// or PrepareDownload refuses. The state is first recomputed from the installed and latest
// versions, so the decision uses the current versions.
bool UpdateManager::LaunchDownload(const ProductKey& key, int flags)
{
    CLog* log = &Logger();
    ProductEntry* entry = FindProductOrLog(key, LogLevel::Error, "launching download");
    if (!entry)
        return false;
    Installer& installer = entry->installer;
    const ProductInfo& info = entry->info;
    installer.ComputeState(info.installedVersion, info.latestVersion);
    int current = installer.GetState();

    // In download mode 1, downloads run one at a time in downloadQueue order, unless
    // DownloadFlagBypassQueue skips the queue.
    if (downloadMode == 1 && !(flags & DownloadFlagBypassQueue))
    {
        auto queued = std::find_if(downloadQueue.begin(), downloadQueue.end(),
                                   [&key](const DownloadRequest& r) { return r.key == key; });
        // When another product leads, DownloadFlagQueueFront stops that product's download and
        // puts this key at the head. The stopped product stays in the queue right behind it, so
        // AdvanceQueue relaunches it once this one leaves. Example: with queue [A, B], a front
        // request for B gives [B, A] and B starts now.
        if ((flags & DownloadFlagQueueFront) && !downloadQueue.empty() && downloadQueue.front().key != key)
        {
            const ProductKey front = downloadQueue.front().key;
            StopDownload(front);
            queued = std::find_if(downloadQueue.begin(), downloadQueue.end(),
                                  [&key](const DownloadRequest& r) { return r.key == key; });
            if (queued != downloadQueue.end())
                downloadQueue.erase(queued);
            downloadQueue.push_front(DownloadRequest{key, flags});
        }
        else
        {
            // A key that is already queued keeps its place. Example: with queue [A], launching B
            // gives [A, B]; A leads, so B is marked WaitingForOtherDownloads and the call reports
            // success without starting anything. With [B] alone, B starts at once.
            if (queued == downloadQueue.end())
                downloadQueue.push_back(DownloadRequest{key, flags});
            if (downloadQueue.size() >= 2 && downloadQueue.front().key != key)
            {
                installer.SetState(WaitingForOtherDownloads);
                return true;
            }
        }
    }

    // Force, or an earlier error, restarts from nothing. CancelDownload stops the downloader,
    // tries to delete the partial installer and its confirm file, and recomputes the state, which
    // is therefore read again.
    if ((flags & DownloadFlagForce) || current == DownloadError)
    {
        CancelDownload(key);
        current = installer.GetState();
    }

    // Force skips this check, so a forced download starts from whatever state the cancel left.
    if (!(flags & DownloadFlagForce) && !StartsDownload(current))
    {
        log->Log(Category, LogLevel::Warning, " Attempt to launch download for ", info.name, " (", info.key.second, "/",
                 info.key.first, ") but status is ", StateToString(current));
        return false;
    }
    if (info.size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    {
        // No file can be that large, and the downloader, which counts in
        // signed bytes, would read it as "no size" and check nothing.
        log->Log(Category, LogLevel::Error, " Refusing download for ", info.name, " (", info.key.second, "/",
                 info.key.first, "): the described size ", info.size, " is larger than any file can be");
        // The product is marked failed and taken out of the queue, so the products waiting behind
        // it can start.
        installer.SetState(DownloadError);
        AdvanceQueue(key);
        return false;
    }
    // On refusal the state is left unchanged and the downloader is not started.
    if (!PrepareDownload(*entry))
        return false;

    log->Log(Category, LogLevel::Info, " Launch download for ", info.name, " (", info.key.second, "/", info.key.first,
             ")");
    BackgroundDownloader::Data data;
    data.url = installer.GetUrl();
    data.destination = installer.GetPath();
    data.checksum = info.checksum;
    // The cast cannot overflow, because sizes above the largest int64_t were refused above.
    data.expectedSize = static_cast<std::int64_t>(info.size);
    data.currentSize = installer.GetBytesDownloaded();
    entry->downloader->StartDownload(data);
    // From this state the update tick polls the downloader and moves the product to paused,
    // interrupted, error or InstallerAvailable, according to the downloader's status.
    installer.SetState(DownloadInProgress);
    return true;
}

// Returns true when the installer may be written. Its path must lie inside downloadFolder, and its
// folder must exist (created privately if only the folder is missing) and pass
// SecureDownloadFolder. Neither the installer nor its confirm file may fail CheckDownloadFile. It
// also returns true when even the folder's parent is missing, leaving the failure to the download.
bool UpdateManager::PrepareDownload(ProductEntry& entry)
{
    namespace fs = boost::filesystem;
    CLog* log = &Logger();
    const fs::path path(entry.installer.GetPath());

    // A name taken from an address ending in "/", "/." or "/.." would make
    // the installer path the download folder itself or its parent.
    if (!IsInsideFolder(path.string(), downloadFolder))
    {
        log->Log(Category, LogLevel::Error, " Refusing download for ", entry.info.name, " (", entry.info.key.second,
                 "/", entry.info.key.first, "): the installer path ", InQuotes(path.string()), " is not a file inside ",
                 fs::path(downloadFolder));
        return false;
    }

    const fs::path folder = path.parent_path();
    try
    {
        // symlink_status does not follow links, so a link in the folder's place counts as existing
        // and is not created over; SecureDownloadFolder judges it instead. The folder is created
        // only when its parent is already a directory.
        if (!fs::exists(fs::symlink_status(folder)) && fs::is_directory(folder.parent_path()) &&
            !CreatePrivateFolder(folder.string()))
        {
            log->Log(Category, LogLevel::Error, "Can't create download dir '", folder, "'.");
            return false;
        }
        // The folder is checked again after the creation attempt. Filesystem errors from either
        // check land in the catch below.
        if (!fs::exists(fs::symlink_status(folder)))
            return true; // its parent is missing: the download itself will fail
    }
    catch (const fs::filesystem_error& e)
    {
        log->Log(Category, LogLevel::Error, "Can't create download dir '", folder, "': ", e.what());
        return false;
    }

    std::string reason = SecureDownloadFolder(folder.string());
    if (!reason.empty())
    {
        log->Log(Category, LogLevel::Error, "Refusing download dir ", InQuotes(folder.string()), ": ", reason);
        return false;
    }
    // Both the installer and the file named by appending ConfirmFileSuffix to its path must pass,
    // because the confirm file is written beside the installer once the download completes.
    for (const fs::path& file : {path, fs::path(path.string() + ConfirmFileSuffix)})
    {
        reason = CheckDownloadFile(file.string());
        if (!reason.empty())
        {
            log->Log(Category, LogLevel::Error, "Refusing download file ", InQuotes(file.string()), ": ", reason);
            return false;
        }
    }
    return true;
}

// Asks the product's downloader to stop. The queue is left untouched, so a stopped product keeps
// its place. The tick turns a DownloadInProgress product into DownloadPaused once the downloader
// reports Stopped.
bool UpdateManager::StopDownload(const ProductKey& key)
{
    CLog* log = &Logger();
    ProductEntry* entry = FindProductOrLog(key, LogLevel::Error, "stopping download");
    if (!entry)
        return false;
    log->Log(Category, LogLevel::Info, "Stop download for ", entry->info.name, " (", entry->info.key.first, ")");
    // The tick no longer polls the downloader of an interrupted download, so it is marked paused
    // here directly.
    if (entry->installer.GetState() == DownloadInterrupted)
        entry->installer.SetState(DownloadPaused);
    entry->downloader->Stop(true);
    return true;
}

bool UpdateManager::CancelDownload(const ProductKey& key)
{
    // The alias is resolved before stopping and looking up, so an alias key cancels the product it
    // stands for.
    const ProductKey resolved = ResolveAlias(key);
    if (!StopDownload(resolved))
        return false;
    ProductEntry* entry = FindProduct(resolved);
    if (!entry)
    {
        Logger().Log(Category, LogLevel::Error, "Could not cancel download for ", key.first,
                     ": product info not found");
        return false;
    }

    // If this product was at the head of the queue, leaving it starts the next queued product.
    AdvanceQueue(key);

    try
    {
        // A refused removal is not an error here. Only an exception, caught below, makes the
        // cancel fail, and then the state is not recomputed.
        RemoveDownloadedFiles(*entry);
        entry->installer.ComputeState(entry->info.installedVersion, entry->info.latestVersion);
        return true;
    }
    catch (...)
    {
        return false;
    }
}

bool UpdateManager::RemoveDownloadedFiles(const ProductEntry& entry)
{
    namespace fs = boost::filesystem;
    const std::string path = entry.installer.GetPath();
    // Only files directly inside a download folder of our own are removed:
    // never the folder itself, its parent, or what a link leads to.
    if (!IsInsideFolder(path, downloadFolder))
    {
        // An empty path is refused without a warning.
        if (!path.empty())
            Logger().Log(Category, LogLevel::Warning, "Not removing ", fs::path(path), ": not a file inside ",
                         fs::path(downloadFolder));
        return false;
    }
    const fs::path folder = fs::path(path).parent_path();
    if (!fs::exists(fs::symlink_status(folder)))
        return false;
    const std::string reason = CheckDownloadFolder(folder.string());
    if (!reason.empty())
    {
        Logger().Log(Category, LogLevel::Warning, "Not removing ", fs::path(path), ": download dir ", folder, ": ",
                     reason);
        return false;
    }
    // boost::filesystem::remove returns false for a missing file and throws on other failures, so
    // an absent installer or confirm file is not an error.
    fs::remove(path);
    fs::remove(path + ConfirmFileSuffix);
    return true;
}

// Only records the install request, and the installer must be InstallerAvailable. It runs when the
// update tick sees InstallerStart and hands the record to the install thread. An empty
// zipDestination falls back to the product's installFolder.
bool UpdateManager::LaunchInstall(const ProductKey& key, bool silent, const std::string& arguments,
                                  const std::string& zipDestination)
{
    CLog* log = &Logger();
    ProductEntry* entry = FindProductOrLog(key, LogLevel::Warning, "launching install");
    if (!entry)
        return false;
    const ProductInfo& info = entry->info;
    if (entry->installer.GetState() != InstallerAvailable)
    {
        log->Log(Category, LogLevel::Warning, "Attempt to launch installer for ", info.name, " (", info.key.first,
                 ") but installer is not available.");
        return false;
    }
    log->Log(Category, LogLevel::Info, "Launch installer for ", info.name, " (", info.key.first, ")");
    entry->installer.SetSilent(silent);
    entry->installer.SetArguments(arguments);
    entry->installer.SetZipDestination(zipDestination.empty() ? info.installFolder : zipDestination);
    entry->installer.SetState(InstallerStart);
    return true;
}

} // namespace Tolmera::UpdateManager
