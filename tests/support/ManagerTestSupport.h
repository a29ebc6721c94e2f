#pragma once

#include "tests/support/DownloadFolderGuard.h"
#include "tests/support/Md5.h"
#include "updatemanager/src/UpdateManager.h"

#include <functional>
#include <string>
#include <vector>

namespace ManagerTest
{

using TestSupport::DownloadFolderGuard;
/// The manager's fixed download folder.
using TestSupport::DownloadFolderPath;

/// The path of `name` in the download folder.
std::string InDownloadFolder(const std::string& name);

/// A server address where nothing listens: a request to it fails at once.
extern const char* const NoServer;

/// The key of a product of the default type "soft".
Tolmera::UpdateManager::ProductKey Soft(const std::string& sku);

/// Records the events of one manager as short texts, in order:
///   "list", "changed SKU s=<state at delivery>",
///   "progress SKU f=<finished> i=<interrupted>", "finished SKU ok=<0|1> u=<0|1>".
/// A hook may react to ProductChangedEvent, as the window does.
class EventRecorder : public Tolmera::IEventListener<Tolmera::UpdateManager::ProductListChangedEvent>,
                      public Tolmera::IEventListener<Tolmera::UpdateManager::ProductChangedEvent>,
                      public Tolmera::IEventListener<Tolmera::UpdateManager::DownloadProgressEvent>,
                      public Tolmera::IEventListener<Tolmera::UpdateManager::InstallFinishedEvent>
{
public:
    explicit EventRecorder(Tolmera::UpdateManager::UpdateManager& manager);
    ~EventRecorder() override;

    void OnEvent(const Tolmera::UpdateManager::ProductListChangedEvent& event) override;
    void OnEvent(const Tolmera::UpdateManager::ProductChangedEvent& event) override;
    void OnEvent(const Tolmera::UpdateManager::DownloadProgressEvent& event) override;
    void OnEvent(const Tolmera::UpdateManager::InstallFinishedEvent& event) override;

    /// The recorded texts; Take() also forgets them.
    const std::vector<std::string>& Events() const { return _events; }
    std::vector<std::string> Take();

    /// Events of one kind ("changed", "progress", ...) only.
    std::vector<std::string> Of(const std::string& kind) const;

    std::function<void(const Tolmera::UpdateManager::ProductChangedEvent&)> onChanged;
    std::vector<double> progressValues;

private:
    Tolmera::UpdateManager::UpdateManager& _manager;
    std::vector<std::string> _events;
};

/// The state of a product of the catalogue.
int StateOf(Tolmera::UpdateManager::UpdateManager& manager, const Tolmera::UpdateManager::ProductKey& key);

/// Ticks (Update, then ProcessFinishedInstalls) every `periodMs` until
/// `done` holds or `timeoutMs` passed; returns whether it holds.
bool TickUntil(Tolmera::UpdateManager::UpdateManager& manager, const std::function<bool()>& done, int timeoutMs = 10000,
               int periodMs = 5);

/// One entry of a resources answer, as JSON text.
std::string ResourceEntry(const std::string& sku, const std::string& version, const std::string& permalink,
                          const std::string& extra = "");

/// A resources answer holding the entries.
std::string ResourcesAnswer(const std::vector<std::string>& entries);

/// MD5 of a text, lowercase hexadecimal.
using TestSupport::Md5;

} // namespace ManagerTest
