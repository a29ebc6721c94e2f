/*
 * Helpers for tests of the update manager: product keys and download-folder paths, an event
 * recorder, a ticking loop and JSON resources answers. EventRecorder subscribes to four event
 * kinds of one manager when built and unsubscribes when destroyed, turning each event into a short
 * text in arrival order. TickUntil drives the manager by calling Update and then
 * ProcessFinishedInstalls, which is what makes events arrive. ResourceEntry and ResourcesAnswer
 * build answer texts to serve to the manager.
 */
#include "tests/support/ManagerTestSupport.h"

#include <chrono>
#include <thread>

using namespace Tolmera::UpdateManager;

namespace ManagerTest
{

const char* const NoServer = "http://127.0.0.1:1";

std::string InDownloadFolder(const std::string& name)
{
    return std::string(DownloadFolderPath) + "/" + name;
}

ProductKey Soft(const std::string& sku)
{
    return ProductKey(sku, "soft");
}

EventRecorder::EventRecorder(UpdateManager& manager) : _manager(manager)
{
    // Each cast picks one EventSource base, so the recorder is registered once per event kind. The
    // destructor uses the stored manager reference, so the recorder must be destroyed before the
    // manager.
    static_cast<Tolmera::EventSource<ProductListChangedEvent>&>(manager).AddListener(this);
    static_cast<Tolmera::EventSource<ProductChangedEvent>&>(manager).AddListener(this);
    static_cast<Tolmera::EventSource<DownloadProgressEvent>&>(manager).AddListener(this);
    static_cast<Tolmera::EventSource<InstallFinishedEvent>&>(manager).AddListener(this);
}

EventRecorder::~EventRecorder()
{
    static_cast<Tolmera::EventSource<ProductListChangedEvent>&>(_manager).RemoveListener(this);
    static_cast<Tolmera::EventSource<ProductChangedEvent>&>(_manager).RemoveListener(this);
    static_cast<Tolmera::EventSource<DownloadProgressEvent>&>(_manager).RemoveListener(this);
    static_cast<Tolmera::EventSource<InstallFinishedEvent>&>(_manager).RemoveListener(this);
}

void EventRecorder::OnEvent(const ProductListChangedEvent&)
{
    _events.push_back("list");
}

void EventRecorder::OnEvent(const ProductChangedEvent& event)
{
    // The state is read from the manager when the event is delivered, not taken from the event.
    // The text is recorded before onChanged runs, so the hook already sees it in Events().
    _events.push_back("changed " + event.key.first + " s=" + std::to_string(StateOf(_manager, event.key)));
    if (onChanged)
        onChanged(event);
}

void EventRecorder::OnEvent(const DownloadProgressEvent& event)
{
    _events.push_back("progress " + event.key.first + " f=" + std::to_string(event.finished) +
                      " i=" + std::to_string(event.interrupted));
    // Values are appended in the same order as the "progress" texts, one per event.
    progressValues.push_back(event.progress);
}

void EventRecorder::OnEvent(const InstallFinishedEvent& event)
{
    _events.push_back("finished " + event.key.first + " ok=" + std::to_string(event.success) +
                      " u=" + std::to_string(event.uninstall));
}

std::vector<std::string> EventRecorder::Take()
{
    std::vector<std::string> taken;
    // The swap hands the texts over and leaves the recorder empty for the next batch.
    taken.swap(_events);
    return taken;
}

std::vector<std::string> EventRecorder::Of(const std::string& kind) const
{
    std::vector<std::string> out;
    for (const std::string& e : _events)
    {
        // This is a prefix match: Of("progress") returns "progress sku f=0 i=0". A text shorter
        // than `kind` compares unequal and is skipped.
        if (e.compare(0, kind.size(), kind) == 0)
            out.push_back(e);
    }
    return out;
}

int StateOf(UpdateManager& manager, const ProductKey& key)
{
    return manager.GetProductInfo(key).installer.GetState();
}

bool TickUntil(UpdateManager& manager, const std::function<bool()>& done, int timeoutMs, int periodMs)
{
    // `done` is checked before any sleep, so a condition that already holds returns true without
    // ticking. The deadline is checked only after `done` fails, so a condition met by the last
    // tick still counts.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(periodMs));
        manager.Update();
        manager.ProcessFinishedInstalls();
    }
    return true;
}

std::string ResourceEntry(const std::string& sku, const std::string& version, const std::string& permalink,
                          const std::string& extra)
{
    // sku, version and permalink are inserted as given, so they must hold no quotes or
    // backslashes. `extra` is appended raw before the closing brace: "\"size\": 10" ends the entry
    // with ..., "size": 10}.
    return "{\"product_sku\": \"" + sku + "\", \"version\": \"" + version + "\", \"permalink\": \"" + permalink +
           "\", \"links\": {\"product_page\": {\"href\": \"http://page/" + sku + "\"}}" +
           (extra.empty() ? "" : ", " + extra) + "}";
}

std::string ResourcesAnswer(const std::vector<std::string>& entries)
{
    std::string text = "{\"resources\": [";
    for (std::size_t i = 0; i < entries.size(); ++i)
        text += (i ? ", " : "") + entries[i];
    return text + "]}";
}

} // namespace ManagerTest
