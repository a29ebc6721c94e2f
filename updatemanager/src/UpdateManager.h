#pragma once

#include "updatemanager/src/EventSource.h"
#include "updatemanager/src/ProductDescriptor.h"
#include "updatemanager/src/ProductEntry.h"
#include "updatemanager/src/ProductEvents.h"
#include "updatemanager/src/ProductKey.h"
#include "updatemanager/src/scanner/Scanner.h"
#include "updatemanager/src/transfer/SSLContextInitializer.h"

#include <boost/filesystem/path.hpp>

#include <deque>
#include <map>
#include <string>
#include <vector>

namespace Tolmera::UpdateManager
{

/// The platform name of the resources request on macOS: "mac".
extern const std::string PlatformMac;

/// The built-in resources server host (a bare host name), for callers that
/// were given no server.
extern const std::string DefaultResourcesServer;

/// The debug dump's text for one product: its name, installer address
/// (without the password of its user information), key, versions, installer
/// file and state, one labelled line each.
std::string LocalDataText(const ProductEntry& entry);

/// Flags of UpdateManager::LaunchDownload, combined with "|".
constexpr int DownloadFlagForce = 1;       ///< cancel what was downloaded and download again, whatever the state
constexpr int DownloadFlagBypassQueue = 2; ///< do not use the queue, even in download mode 1
constexpr int DownloadFlagQueueFront = 4;  ///< in download mode 1, go first, stopping the download at the front

/// One element of the download queue of download mode 1.
struct DownloadRequest
{
    ProductKey key; ///< the key passed to LaunchDownload
    int flags = 0;  ///< the flags of that call
};

/// The update engine.
///
/// A catalogue of products keyed by ProductKey, each with its server
/// description, its installation record (which holds its ProductState) and
/// its background downloader. The manager asks the resources server for
/// product descriptions, computes each product's local state from its files,
/// starts, queues, stops and cancels downloads, launches installs, and is
/// driven by a periodic tick (Update, then ProcessFinishedInstalls). Listeners
/// register directly with its four EventSource bases and are called
/// synchronously from inside its operations, so a listener may call back
/// into the manager in the middle of a tick. A listener registers with the
/// base of its event type: manager.EventSource<ProductChangedEvent>::AddListener(&listener).
///
/// The manager has no locks: every operation runs on the thread that owns
/// it. Its destructor joins the install thread (an install in progress is
/// finished first), then stops and awaits every running download, then
/// releases the HTTPS set-up.
///
/// Every operation that takes a key first resolves it through the alias map
/// (which nothing fills, so keys are used unchanged). A missing product or a
/// refused step is reported by a false result and one log line in category
/// "update_manager"; GetProductInfo throws std::out_of_range instead.
///
/// The download folder is the fixed, shared "/tmp/Tolmera". Since what is
/// downloaded there is later installed as root, the manager keeps it a
/// folder of its own user with owner-only permissions, refuses to download
/// into or install from it when it is a link or belongs to someone else,
/// and never writes or removes anything outside it.
class UpdateManager : public EventSource<ProductListChangedEvent>,
                      public EventSource<ProductChangedEvent>,
                      public EventSource<DownloadProgressEvent>,
                      public EventSource<InstallFinishedEvent>,
                      public Poco::Tolmera::SSLContextInitializer
{
public:
    using ProductMap = std::map<ProductKey, ProductEntry>;

    /// Names one of the four event bases without ambiguity, so that a
    /// listener registers as manager.EventSource<ProductChangedEvent>::AddListener(&listener).
    template <typename E>
    using EventSource = Tolmera::EventSource<E>;

    /// Runs the HTTPS client set-up (once per process) and loads the scanner
    /// definition when the path is not empty; when it does not load and the
    /// path followed by "_backup" exists, that backup is loaded and used.
    /// `downloadMode` 1 queues downloads one at a time; any other value runs
    /// them side by side. Exceptions from loading the definition propagate.
    UpdateManager(const std::string& scannerDefinitionPath, const std::string& server, const std::string& platform,
                  int downloadMode);

    /// Joins the install thread, then stops and awaits the running downloads.
    ~UpdateManager() override;

    UpdateManager(const UpdateManager&) = delete;
    UpdateManager& operator=(const UpdateManager&) = delete;

    /// The product's entry; throws std::out_of_range ("map::at:  key not
    /// found") when the product is not in the catalogue.
    ProductEntry& GetProductInfo(const ProductKey& key);

    /// Replaces the extra header fields sent with every resources request.
    void SetRequestHeaders(const std::map<std::string, std::string>& headers);

    /// Registers or refreshes the product, asks the server about it (when its
    /// `getResources` is set) and computes its local state.
    void AddProduct(const ProductDescriptor& descriptor);

    /// The same for a descriptor named `key.first`, with the given installed
    /// version and ".zip" install folder.
    void AddProduct(const ProductKey& key, const std::string& installedVersion, const std::string& installFolder);

    /// Rescans the product (or reuses its stored descriptor), asks the server
    /// again and recomputes its local state. False when neither the scanner
    /// nor the catalogue knows the product.
    bool UpdateProduct(const ProductKey& key);

    /// Merges the descriptors into the catalogue, then sends one resources
    /// request per product type of those that ask for one, and fills the
    /// products that the answers name.
    void ProcessProductInfo(const std::vector<ProductDescriptor>& descriptors);

    /// Computes the installation record and state of the products in
    /// [first, last), then emits ProductListChangedEvent. A product computed
    /// for the first time also gets a ProductChangedEvent.
    void ComputeLocalData(ProductMap::iterator first, ProductMap::iterator last);

    /// The installer file of a download address: the part after its last
    /// "/" (a query string included) inside the download folder, shortened
    /// when too long for a file name (InstallerFileName).
    boost::filesystem::path GetInstallerPath(const std::string& url) const;

    /// Starts or queues the product's download; true when it was started or
    /// queued. `flags` combines the DownloadFlag constants.
    bool LaunchDownload(const ProductKey& key, int flags);

    /// Stops the product's download and waits for its task; true when the
    /// product exists.
    bool StopDownload(const ProductKey& key);

    /// Stops the download, drops it from the queue, deletes the installer
    /// file and its confirm file and recomputes the state.
    bool CancelDownload(const ProductKey& key);

    /// Sets up an available installer for installation by the next tick.
    /// An empty `zipDestination` means the product's install folder.
    bool LaunchInstall(const ProductKey& key, bool silent, const std::string& arguments,
                       const std::string& zipDestination);

    /// The tick: moves every product one step through its state machine and
    /// emits the events of what changed during each product's turn.
    void Update();

    /// Takes back the installers that the install thread has finished,
    /// refreshes their products and emits InstallFinishedEvent.
    void ProcessFinishedInstalls();

    /// The catalogue, ordered by key.
    ProductMap& GetProducts() { return products; }
    const ProductMap& GetProducts() const { return products; }

    const std::map<std::string, std::string>& GetRequestHeaders() const { return requestHeaders; }
    const std::string& GetScannerDefinitionPath() const { return scannerDefinitionPath; }
    const std::string& GetDownloadFolder() const { return downloadFolder; }
    int GetDownloadMode() const { return downloadMode; }
    const std::deque<DownloadRequest>& GetDownloadQueue() const { return downloadQueue; }
    const Scanner& GetScanner() const { return scanner; }

private:
    ProductKey ResolveAlias(const ProductKey& key) const;
    ProductEntry* FindProduct(const ProductKey& key);
    /// The product of the resolved key; when it is missing, logs "Could not
    /// find product info for <key.first> while <action>" at `level` and
    /// returns null.
    ProductEntry* FindProductOrLog(const ProductKey& key, int level, const char* action);

    /// One product's turn of the tick, steps before the state comparison.
    /// `verified` becomes true once a completed download has its confirm
    /// file and the state "installer available".
    void TickProduct(const ProductKey& key, ProductEntry& entry, int s0, bool& verified);
    void OnDownloadComplete(const ProductKey& key, ProductEntry& entry, bool& verified);
    /// After a turn that threw: unless the install thread holds the record,
    /// the product's download becomes "download error" (a verified one keeps
    /// its state) and its request leaves the queue.
    void FailTurn(const ProductKey& key, ProductEntry& entry, bool verified);
    /// In download mode 1, drops the key from the queue and, when it was at
    /// the front, launches the next one.
    void AdvanceQueue(const ProductKey& key);
    /// Sets the busy state and pushes the record to the install thread; a
    /// record the full request ring refuses keeps its start state, so that
    /// a later tick pushes it again. An installer whose files fail the
    /// download folder's checks is not pushed: its state becomes Error.
    void HandOverToInstallThread(ProductEntry& entry, int busyState);
    void ProcessFinishedInstaller(Installer* record);

    /// Refuses a launch whose installer path or download folder must not be
    /// used; creates the folder when it is missing.
    bool PrepareDownload(ProductEntry& entry);
    bool RemoveDownloadedFiles(const ProductEntry& entry);
    void LogLocalData();

    Scanner scanner;
    std::string server;
    std::map<std::string, std::string> requestHeaders;
    ProductMap products;
    std::map<ProductKey, ProductKey> aliases;
    std::string scannerDefinitionPath;
    std::string platform;
    std::string downloadFolder;
    int downloadMode;
    std::deque<DownloadRequest> downloadQueue;
};

} // namespace Tolmera::UpdateManager
