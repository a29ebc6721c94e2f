#include "updatemanager/src/EventSource.h"
#include "updatemanager/src/ProductEvents.h"

#include <gtest/gtest.h>

#include <array>

using namespace Tolmera;
using namespace Tolmera::UpdateManager;

namespace
{

std::vector<int> gCalls;

struct Listener : IEventListener<ProductChangedEvent>
{
    int id = 0;
    void OnEvent(const ProductChangedEvent& e) override
    {
        EXPECT_EQ(e.key.first, "SKU");
        gCalls.push_back(id);
    }
};

/// Listens to two event types and counts each.
struct TwoTypeListener : IEventListener<ProductChangedEvent>, IEventListener<DownloadProgressEvent>
{
    int changed = 0;
    int progress = 0;
    void OnEvent(const ProductChangedEvent&) override { ++changed; }
    void OnEvent(const DownloadProgressEvent&) override { ++progress; }
};

/// One source per event type in one object, as the manager has them.
struct TwoSources : EventSource<ProductChangedEvent>, EventSource<DownloadProgressEvent>
{};

TEST(EventSource, NoListenersDoesNothing)
{
    TwoTypeListener listener;
    TwoSources sources;
    sources.EventSource<ProductChangedEvent>::AddListener(&listener);

    // The sibling source of another type has nobody: its events reach no
    // one, not even the listener of the same object's other source.
    sources.EventSource<DownloadProgressEvent>::Notify(DownloadProgressEvent{ProductKey("SKU", "soft"), 0.5});
    EXPECT_EQ(listener.progress, 0);
    EXPECT_EQ(listener.changed, 0);

    // A source whose only listener was removed again is empty too.
    EventSource<DownloadProgressEvent> emptied;
    emptied.AddListener(&listener);
    emptied.RemoveListener(&listener);
    emptied.Notify(DownloadProgressEvent{});
    EXPECT_EQ(listener.progress, 0);

    // The registered source still reaches it, once.
    sources.EventSource<ProductChangedEvent>::Notify(ProductChangedEvent{ProductKey("SKU", "soft")});
    EXPECT_EQ(listener.changed, 1);
    EXPECT_EQ(listener.progress, 0);
}

TEST(EventSource, CalledInAddressOrderOncePerEvent)
{
    std::array<Listener, 3> listeners; // contiguous: addresses ascend with the index
    for (int i = 0; i < 3; ++i)
        listeners[i].id = i;
    EventSource<ProductChangedEvent> source;
    source.AddListener(&listeners[2]);
    source.AddListener(&listeners[0]);
    source.AddListener(&listeners[1]);
    source.AddListener(&listeners[2]);
    gCalls.clear();
    source.Notify(ProductChangedEvent{ProductKey("SKU", "soft")});
    EXPECT_EQ(gCalls, (std::vector<int>{0, 1, 2}));

    source.RemoveListener(&listeners[2]);
    Listener stranger;
    source.RemoveListener(&stranger);
    gCalls.clear();
    source.Notify(ProductChangedEvent{ProductKey("SKU", "soft")});
    EXPECT_EQ(gCalls, (std::vector<int>{0, 1}));
}

TEST(EventSource, NullListenerIsSkipped)
{
    EventSource<ProductChangedEvent> source;
    Listener l;
    l.id = 9;
    source.AddListener(nullptr);
    source.AddListener(&l);
    gCalls.clear();
    source.Notify(ProductChangedEvent{ProductKey("SKU", "soft")});
    EXPECT_EQ(gCalls, (std::vector<int>{9}));
}

} // namespace
