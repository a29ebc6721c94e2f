#include "updatemanager/src/transfer/InstallThread.h"

#include "tests/support/DurationPrinter.h"
#include "tests/support/HelperFixture.h"
#include "updatemanager/src/transfer/Installer.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = boost::filesystem;
using namespace Tolmera::UpdateManager;
using Clock = std::chrono::steady_clock;

namespace
{

bool WaitForFile(const std::string& path, std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
{
    const auto deadline = Clock::now() + limit;
    while (!fs::exists(path))
    {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Pops finished records until `count` came back or the time is up.
std::vector<Installer*> PopFinished(std::size_t count)
{
    std::vector<Installer*> popped;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (popped.size() < count && Clock::now() < deadline)
    {
        if (Installer* i = CSingleton<InstallThread>::Instance()->PopFinished())
            popped.push_back(i);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return popped;
}

class InstallThreadTest : public TestSupport::SandboxTest
{
protected:
    // Opens every gate first: after a failed assertion the test never opens
    // its own, and the stop would wait for ever on the script behind it. The
    // records go only after the stop.
    ~InstallThreadTest() override
    {
        for (const std::string& gate : _gates)
            std::ofstream open(gate);
        CSingleton<InstallThread>::Destroy();
    }

    // A record that lives as long as the fixture, so the thread never holds
    // one that is gone, even when a test ends early.
    Installer& Record() { return _records.emplace_back(); }

    // A record whose (non-silent) install runs a script that says it started
    // and then waits until the test creates `gate`.
    void Blocking(Installer& installer, const std::string& name, const std::string& gate)
    {
        _gates.push_back(gate);
        const std::string script = TestSupport::WriteScript(sandbox.Dir(), name + ".run",
                                                            "touch '" + (sandbox / name) + ".started'\nwhile [ ! -e '" +
                                                                gate + "' ]; do sleep 0.01; done");
        installer.SetUrlAndPath("u", script);
        installer.SetState(ProductState::InstallInProgress);
    }

    // A record that turns to UpdateNeeded (no installer) when it is run.
    void Quick(Installer& installer)
    {
        installer.SetUrlAndPath("u", sandbox / "missing.pkg");
        installer.SetState(ProductState::InstallInProgress);
    }

private:
    std::vector<std::string> _gates;
    std::deque<Installer> _records;
};

} // namespace

TEST(InstallRingTest, HoldsThirtyTwoInOrderAndWrapsAround)
{
    InstallRing<int*, 33> ring;
    int values[40];
    for (int round = 0; round < 3; ++round)
    {
        for (int i = 0; i < 32; ++i)
            EXPECT_TRUE(ring.Push(&values[i]));
        EXPECT_FALSE(ring.Push(&values[32]));
        for (int i = 0; i < 32; ++i)
        {
            int* p = nullptr;
            ASSERT_TRUE(ring.Pop(p));
            EXPECT_EQ(p, &values[i]);
        }
        int* p = nullptr;
        EXPECT_FALSE(ring.Pop(p));
        EXPECT_FALSE(ring.HasEntry());
        // Shift the start so the next round wraps at another slot.
        ring.Push(&values[0]);
        ring.Pop(p);
    }
}

TEST_F(InstallThreadTest, ThirtyTwoWaitWhileBusyAndTheThirtyThirdIsDropped)
{
    const std::string gate1 = sandbox / "gate1", gate2 = sandbox / "gate2";
    Installer &busy = Record(), &last = Record();
    std::vector<Installer*> quick;
    for (int i = 0; i < 32; ++i)
        quick.push_back(&Record());
    Blocking(busy, "busy", gate1);
    InstallThread::PushRequest(&busy);
    ASSERT_TRUE(WaitForFile(sandbox / "busy.started"));

    for (std::size_t i = 0; i < 31; ++i)
    {
        Quick(*quick[i]);
        EXPECT_TRUE(InstallThread::PushRequest(quick[i]));
    }
    Blocking(last, "last", gate2);
    EXPECT_TRUE(InstallThread::PushRequest(&last)); // the 32nd waiting record
    Quick(*quick[31]);
    EXPECT_FALSE(InstallThread::PushRequest(quick[31])); // the 33rd: refused

    sandbox.Dir().Write("gate1", "");
    const std::vector<Installer*> first = PopFinished(32);
    ASSERT_EQ(first.size(), 32u);
    EXPECT_EQ(first[0], &busy);
    EXPECT_EQ(busy.GetState(), ProductState::InstallComplete);
    for (std::size_t i = 0; i < 31; ++i)
    {
        EXPECT_EQ(first[i + 1], quick[i]);
        EXPECT_EQ(quick[i]->GetState(), ProductState::UpdateNeeded);
    }

    sandbox.Dir().Write("gate2", "");
    const std::vector<Installer*> second = PopFinished(1);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0], &last);
    CSingleton<InstallThread>::Destroy();
    EXPECT_EQ(quick[31]->GetState(), ProductState::InstallInProgress); // never run
}

TEST_F(InstallThreadTest, ARequestStillWaitingWhenStoppingNeverRuns)
{
    const std::string gate = sandbox / "gate";
    Installer &busy = Record(), &waiting = Record();
    Blocking(busy, "busy", gate);
    Quick(waiting);
    InstallThread::PushRequest(&busy);
    ASSERT_TRUE(WaitForFile(sandbox / "busy.started"));
    InstallThread::PushRequest(&waiting);

    std::thread stopper([] { CSingleton<InstallThread>::Destroy(); });
    // The stop flag is set at once; the join waits for the busy record. There
    // is nothing to observe in between, so give the stopper a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sandbox.Dir().Write("gate", "");
    stopper.join();
    EXPECT_EQ(busy.GetState(), ProductState::InstallComplete);
    EXPECT_EQ(waiting.GetState(), ProductState::InstallInProgress);
}

TEST_F(InstallThreadTest, DestroyingAnIdleThreadReturnsAtOnce)
{
    // Early in the idle wait, late in it, and just after the worker started.
    for (const int idleMs : {20, 450, 0})
    {
        SCOPED_TRACE(idleMs);
        CSingleton<InstallThread>::Instance();
        std::this_thread::sleep_for(std::chrono::milliseconds(idleMs));
        const auto start = Clock::now();
        CSingleton<InstallThread>::Destroy();
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(50));
    }
}

TEST_F(InstallThreadTest, APushEndsTheIdleWaitAtOnce)
{
    CSingleton<InstallThread>::Instance();
    // Pushes at varied moments of the worker's round (right after it handed
    // the last record back, while it arms its wait, deep in the wait): none
    // may wait for the wait's time-out.
    const std::chrono::microseconds gaps[] = {std::chrono::microseconds(0), std::chrono::microseconds(20),
                                              std::chrono::microseconds(200), std::chrono::microseconds(2000),
                                              std::chrono::microseconds(30000)};
    Installer& record = Record();
    Clock::duration slowest{};
    for (int round = 0; round < 100; ++round)
    {
        std::this_thread::sleep_for(gaps[round % 5]);
        Quick(record);
        const auto start = Clock::now();
        InstallThread::PushRequest(&record);
        ASSERT_EQ(PopFinished(1).size(), 1u) << "round " << round;
        slowest = std::max(slowest, Clock::now() - start);
        ASSERT_EQ(record.GetState(), ProductState::UpdateNeeded);
    }
    EXPECT_LT(slowest, std::chrono::milliseconds(50))
        << std::chrono::duration_cast<std::chrono::microseconds>(slowest).count() << " us";
}

TEST_F(InstallThreadTest, OtherStatesComeBackUnchangedAndNullQueuesNothing)
{
    EXPECT_FALSE(InstallThread::PushRequest(nullptr));
    Installer& available = Record();
    available.SetUrlAndPath("u", sandbox / "missing.pkg");
    available.SetState(ProductState::InstallerAvailable);
    InstallThread::PushRequest(&available);
    const std::vector<Installer*> back = PopFinished(1);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0], &available);
    EXPECT_EQ(available.GetState(), ProductState::InstallerAvailable);
    EXPECT_FALSE(CSingleton<InstallThread>::Instance()->HasFinished());
}

TEST_F(InstallThreadTest, UninstallCommandDropsOneEnclosingPairOfQuotes)
{
    EXPECT_EQ(InstallThread::UninstallCommand("/opt/My App/uninstall.sh"), "sh \"/opt/My App/uninstall.sh\"");
    EXPECT_EQ(InstallThread::UninstallCommand("\"/opt/My App/uninstall.sh\""), "sh \"/opt/My App/uninstall.sh\"");
    EXPECT_EQ(InstallThread::UninstallCommand("/opt/$x/`y`.sh"), "sh \"/opt/\\$x/\\`y\\`.sh\"");
}

TEST_F(InstallThreadTest, UninstallRunsAsRootThroughTheHelper)
{
    const std::string marker = sandbox / "uninstalled";
    const std::string script = sandbox.Dir().Write("My Uninstaller $1.sh", "echo gone > '" + marker + "'\n");
    const std::string failing = sandbox.Dir().Write("failing.sh", "exit 1\n");
    Installer &good = Record(), &bad = Record();
    good.Init({"SKU", "soft"}, "u", sandbox / "p.pkg", "\"" + script + "\"", ProductState::Error, "1.0", "1.0");
    bad.Init({"SKU2", "soft"}, "u", sandbox / "p.pkg", failing, ProductState::Error, "1.0", "1.0");
    good.SetState(ProductState::UninstallInProgress);
    bad.SetState(ProductState::UninstallInProgress);
    InstallThread::PushRequest(&good);
    InstallThread::PushRequest(&bad);
    const std::vector<Installer*> back = PopFinished(2);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(good.GetState(), ProductState::UninstallComplete);
    EXPECT_EQ(TestSupport::ReadFile(marker), "gone\n");
    EXPECT_EQ(bad.GetState(), ProductState::UninstallInProgress);
}
