#include "platform/HelperRegistration.h"
#include "platform/MessageConnection.h"
#include "platform/ServicePaths.h"
#include "tests/support/HelperFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <vector>

using namespace Tolmera::Platform;
using Clock = std::chrono::steady_clock;

namespace
{

const char* const Label = "com.Tolmera.InstallHelper";

// The time root's "GETVERSION" takes on a fresh connection, connecting
// included (as the updater's version check counts it); nothing when no
// version comes within 1 s.
std::optional<Clock::duration> TimedVersionRequest()
{
    const auto start = Clock::now();
    MessageConnection connection(Label, true);
    connection.Resume();
    auto promise = std::make_shared<std::promise<std::string>>();
    Message m;
    m.SetData("message", "GETVERSION");
    connection.SendWithReply(m, [promise](const ConnectionEvent& e) {
        std::string text;
        if (!e.IsError())
            e.message.GetData("message", text);
        promise->set_value(text);
    });
    auto future = promise->get_future();
    if (future.wait_for(std::chrono::seconds(1)) != std::future_status::ready || future.get() != "1.0.3")
        return std::nullopt;
    return Clock::now() - start;
}

double Milliseconds(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// The helper on a CPU of its own, this test's thread (and the connections'
// threads it starts) on another, and 32 processes of another user that
// connect and close without pause on the rest: the flood holds the
// helper's attention, not its CPU.
class HelperFloodTest : public TestSupport::SandboxTest
{
protected:
    void SetUp() override
    {
        const std::vector<int> cpus = TestSupport::UsableCpus();
        if (cpus.size() < 4)
            GTEST_SKIP() << "needs 4 CPUs to keep the flood off the helper's and the client's: " << cpus.size()
                         << " usable here";
        std::string error;
        ASSERT_TRUE(TestSupport::BlessInstallHelper(error)) << error;
        helper = TestSupport::InstallHelperPid();
        ASSERT_TRUE(TestSupport::PinProcess(helper, cpus[0]));
        client.emplace(cpus[1]);
        flood.emplace(ServiceSocketPath(Label, true), 65534, 32, std::vector<int>(cpus.begin() + 2, cpus.end()));
        ASSERT_TRUE(flood->Running()) << "the flood's processes do not connect";
    }

    pid_t helper = 0;
    std::optional<TestSupport::ThreadOnCpu> client;
    std::optional<TestSupport::ConnectionFlood> flood;
};

} // namespace

TEST_F(HelperFloodTest, RootIsAnsweredWithinTheVersionCheckTimeOut)
{
    const auto within = std::chrono::milliseconds(30);
    const unsigned long floodBefore = flood->Connections();
    std::vector<double> latencies;
    int inTime = 0;
    for (int i = 0; i < 100; ++i)
    {
        const std::optional<Clock::duration> taken = TimedVersionRequest();
        latencies.push_back(taken ? Milliseconds(*taken) : 1000.0);
        if (taken && *taken <= within)
            ++inTime;
    }
    const unsigned long floodConnections = flood->Connections() - floodBefore;
    std::sort(latencies.begin(), latencies.end());
    EXPECT_GE(inTime, 99) << "answered within 30 ms; median " << latencies[latencies.size() / 2] << " ms, max "
                          << latencies.back() << " ms (1000: no answer within 1 s), meanwhile " << floodConnections
                          << " connections of the flood";
    // The flood went on all along.
    EXPECT_GT(floodConnections, 100u);
}

TEST_F(HelperFloodTest, StopEndsTheHelperPromptly)
{
    const auto start = Clock::now();
    EXPECT_TRUE(StopHelper(Label));
    // Without the loop's attention the helper would only go at the end of
    // its 2 s of grace.
    EXPECT_LT(Milliseconds(Clock::now() - start), 500.0) << "ms from SIGTERM to the helper's end";
}
