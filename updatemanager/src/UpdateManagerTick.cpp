// The update tick and the processing of finished installs.
#include "updatemanager/src/UpdateManager.h"

#include "basictools/CLog.h"
#include "basictools/Paths.h"
#include "updatemanager/src/DownloadFolder.h"
#include "updatemanager/src/ProductState.h"
#include "updatemanager/src/transfer/InstallThread.h"

#include <boost/filesystem/path.hpp>

#include <algorithm>
#include <exception>

namespace Tolmera::UpdateManager
{

namespace
{

const char* const Category = LogCategory::UpdateManager;

/// The progress that the event of a completed download carries.
constexpr double CompletedProgress = 100.0;

/// Why the installer file of `installer` must not be used, or "".
std::string CheckInstallerFiles(const Installer& installer, const std::string& downloadFolder)
{
    const std::string path = installer.GetPath();
    if (!IsInsideFolder(path, downloadFolder))
        return "it is not a file inside the download folder";
    std::string reason = SecureDownloadFolder(downloadFolder);
    if (!reason.empty())
        return "download dir: " + reason;
    reason = CheckDownloadFile(path);
    if (!reason.empty())
        return reason;
    reason = CheckDownloadFile(path + ConfirmFileSuffix);
    return reason.empty() ? reason : "confirm file: " + reason;
}

} // namespace

void UpdateManager::Update()
{
    CLog* log = &Logger();
    for (auto it = products.begin(); it != products.end(); ++it)
    {
        const ProductKey& key = it->first;
        ProductEntry& entry = it->second;
        const int s0 = entry.installer.GetState();
        // A failure in one product's turn must end neither the tick nor the
        // owner's timer: it costs that product its download, unless the
        // download was already verified and confirmed in this turn.
        bool verified = false;
        try
        {
            entry.info.ResolveUninstaller();
            if (s0 > Error)
                continue;
            TickProduct(key, entry, s0, verified);
        }
        catch (const std::exception& e)
        {
            log->Log(Category, LogLevel::Error, "Update of product ", key.first, " (", key.second,
                     ") failed: ", e.what());
            FailTurn(key, entry, verified);
        }

        const int s1 = entry.installer.GetState();
        if (s1 == s0)
            continue;
        log->Log(Category, LogLevel::Info, "State for product ", entry.info.key.first, " (", entry.info.key.second,
                 ") switch from ", StateToString(s0), " to ", StateToString(s1));
        try
        {
            EventSource<ProductChangedEvent>::Notify(ProductChangedEvent{key});
        }
        catch (const std::exception& e)
        {
            log->Log(Category, LogLevel::Error, "A listener of product ", key.first, " (", key.second,
                     ") failed: ", e.what());
        }
    }
}

void UpdateManager::FailTurn(const ProductKey& key, ProductEntry& entry, bool verified)
{
    const int now = entry.installer.GetState();
    if (now == InstallInProgress || now == UninstallInProgress)
        return; // the install thread owns the record
    if (!verified)
    {
        if (entry.downloader)
            entry.downloader->Stop(false); // its task ends after the current chunk
        entry.installer.SetState(DownloadError);
    }
    // As on every other way out of a download: the product leaves the queue,
    // so that the ones behind it are not held up for good.
    try
    {
        AdvanceQueue(key);
    }
    catch (const std::exception& e)
    {
        Logger().Log(Category, LogLevel::Error, "Update of product ", key.first, " (", key.second,
                     ") failed: ", e.what());
    }
}

void UpdateManager::TickProduct(const ProductKey& key, ProductEntry& entry, int s0, bool& verified)
{
    Installer& installer = entry.installer;
    switch (s0)
    {
    case DownloadInProgress:
    {
        if (!entry.downloader)
            return;
        BackgroundDownloader& downloader = *entry.downloader;
        switch (downloader.GetStatus())
        {
        case DownloadStatus::Downloading:
            EventSource<DownloadProgressEvent>::Notify(
                DownloadProgressEvent{key, downloader.GetProgress(), false, false});
            break;
        case DownloadStatus::Interrupted:
            installer.SetState(DownloadInterrupted);
            EventSource<DownloadProgressEvent>::Notify(
                DownloadProgressEvent{key, downloader.GetProgress(), false, true});
            break;
        case DownloadStatus::Stopped:
            installer.SetState(DownloadPaused);
            EventSource<DownloadProgressEvent>::Notify(
                DownloadProgressEvent{key, downloader.GetProgress(), false, false});
            break;
        case DownloadStatus::Complete:
            OnDownloadComplete(key, entry, verified);
            break;
        case DownloadStatus::Failed:
            installer.SetState(DownloadError);
            AdvanceQueue(key);
            break;
        default: // idle, or a status this tick does not know: wait
            break;
        }
        break;
    }
    case DownloadPaused:
    case DownloadInterrupted:
    case InstallerAvailable:
        installer.ComputeState(entry.info.installedVersion, entry.info.latestVersion);
        break;
    case InstallerStart:
        HandOverToInstallThread(entry, InstallInProgress);
        break;
    case UninstallerStart:
        HandOverToInstallThread(entry, UninstallInProgress);
        break;
    case InstallComplete:
    case UninstallComplete:
        EventSource<ProductChangedEvent>::Notify(ProductChangedEvent{key});
        break;
    default:
        break;
    }
}

void UpdateManager::OnDownloadComplete(const ProductKey& key, ProductEntry& entry, bool& verified)
{
    CLog* log = &Logger();
    Installer& installer = entry.installer;
    BackgroundDownloader& downloader = *entry.downloader;

    // The confirm file is what later lets an installer on disk be installed
    // without downloading it again: it is written only beside a plain file of
    // our own in a folder nobody else may change.
    const std::string reason = CheckInstallerFiles(installer, downloadFolder);
    if (!reason.empty())
    {
        log->Log(Category, LogLevel::Error, "Refusing downloaded installer ", InQuotes(installer.GetPath()), ": ",
                 reason);
        installer.SetState(DownloadError);
        AdvanceQueue(key);
        return;
    }
    try
    {
        installer.WriteConfirmFile(downloader.GetChecksum(), downloader.GetExtension());
    }
    catch (const std::exception& e)
    {
        // Without its confirm file the installer is not trusted: the download
        // has failed, and the next one in the queue may go.
        log->Log(Category, LogLevel::Error, "Could not write the confirm file of ",
                 boost::filesystem::path(installer.GetPath()), ": ", e.what());
        installer.SetState(DownloadError);
        AdvanceQueue(key);
        return;
    }
    installer.SetState(InstallerAvailable);
    verified = true;
    EventSource<DownloadProgressEvent>::Notify(DownloadProgressEvent{key, CompletedProgress, true, false});
    if (entry.info.permalink != installer.GetUrl())
        UpdateProduct(key);
    AdvanceQueue(key);
}

void UpdateManager::AdvanceQueue(const ProductKey& key)
{
    if (downloadMode != 1)
        return;
    const auto queued = std::find_if(downloadQueue.begin(), downloadQueue.end(),
                                     [&key](const DownloadRequest& r) { return r.key == key; });
    if (queued == downloadQueue.end())
        return;
    const bool wasFront = queued == downloadQueue.begin();
    downloadQueue.erase(queued);
    if (wasFront && !downloadQueue.empty())
    {
        const DownloadRequest next = downloadQueue.front();
        LaunchDownload(next.key, next.flags);
    }
}

void UpdateManager::HandOverToInstallThread(ProductEntry& entry, int busyState)
{
    Installer& installer = entry.installer;
    if (busyState == InstallInProgress)
    {
        // The installer is about to be run as root: it must still be the
        // verified file of our own folder, not something put in its place.
        const std::string reason = CheckInstallerFiles(installer, downloadFolder);
        if (!reason.empty())
        {
            Logger().Log(Category, LogLevel::Error, "Refusing to install ",
                         boost::filesystem::path(installer.GetPath()), ": ", reason);
            installer.SetState(Error);
            return;
        }
    }
    // The state is set before the push: the worker reads it once it has the
    // record. A full request ring refuses the record, which then is not the
    // install thread's: it goes back to its start state, so that a later
    // tick hands it over again (and this tick reports no change).
    const ProductState startState = installer.GetState();
    installer.SetState(static_cast<ProductState>(busyState));
    if (!InstallThread::PushRequest(&installer))
        installer.SetState(startState);
}

void UpdateManager::ProcessFinishedInstalls()
{
    InstallThread* thread = CSingleton<InstallThread>::Instance();
    while (thread->HasFinished())
    {
        Installer* record = thread->PopFinished();
        if (!record)
            return;
        if (products.find(record->GetKey()) == products.end())
        {
            Logger().Log(Category, LogLevel::Error, " Could not find product information for ", record->GetKey().first,
                         " to process completed installer");
            return;
        }
        try
        {
            ProcessFinishedInstaller(record);
        }
        catch (const std::exception& e)
        {
            Logger().Log(Category, LogLevel::Error, "Processing the finished installer of ", record->GetKey().first,
                         " failed: ", e.what());
        }
    }
}

void UpdateManager::ProcessFinishedInstaller(Installer* record)
{
    CLog* log = &Logger();
    ProductEntry& entry = products.find(record->GetKey())->second;
    const int s = record->GetState();
    const bool uninstall = s == UninstallComplete;
    if (uninstall)
        log->Log(Category, LogLevel::Info, "Uninstallation of", entry.info.name, record->GetUninstallerPath(),
                 " complete with status ", StateToString(s));
    else
        log->Log(Category, LogLevel::Info, "Installation of ", entry.info.name, record->GetPath(),
                 " complete with status ", StateToString(s));

    const ProductKey key = entry.info.key;
    EventSource<ProductChangedEvent>::Notify(ProductChangedEvent{key});
    UpdateProduct(key);

    const ProductEntry* refreshed = FindProduct(ResolveAlias(key));
    if (!refreshed)
    {
        log->Log(Category, LogLevel::Error, "Product '", key.first, "' disapeared after install.");
        EventSource<InstallFinishedEvent>::Notify(InstallFinishedEvent{key, false, uninstall});
        return;
    }
    const int state = refreshed->installer.GetState();
    const bool success = uninstall ? state != UpToDate : state == UpToDate;
    EventSource<InstallFinishedEvent>::Notify(InstallFinishedEvent{key, success, uninstall});
    log->Log(Category, LogLevel::Notice, "Install of product '", key.second, "/", key.first, "' ",
             success ? "succeeded" : "failed or was cancelled");
}

} // namespace Tolmera::UpdateManager
