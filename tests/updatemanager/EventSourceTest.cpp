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

TEST(EventSource, NoListenersDoesNothing)
{
    EventSource<DownloadProgressEvent> source;
    source.Notify(DownloadProgressEvent{});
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
