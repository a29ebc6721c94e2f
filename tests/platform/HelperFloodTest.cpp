#include "basictools/WriteAll.h"
#include "platform/HelperRegistration.h"
#include "platform/MessageConnection.h"
#include "platform/ServicePaths.h"
#include "platform/UnixSocket.h"
#include "tests/support/HelperFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <grp.h>
#include <optional>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace Tolmera::Platform;
using Clock = std::chrono::steady_clock;

namespace
{

const char* const Label = "com.Tolmera.InstallHelper";

// The flood's user, who may not use the helper, and an ordinary user the
// helper is registered for.
constexpr uid_t OtherUser = 65534;
constexpr uid_t RegisteredUser = 60100;

// A stop takes about 10 ms when the loop attends to it; one that waits for
// the queue to run empty takes from 60 ms to the 2 s of grace, most often
// the whole 2 s. Each round counts: one slow stop (a machine busy elsewhere)
// is let pass, a second is a fault, even when the other rounds are quick.
constexpr int StopRounds = 10;
constexpr int SlowStopsAllowed = 1;
constexpr double StopLimitMs = 100;

// The time a "GETVERSION" takes on a fresh connection, connecting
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

// The times in ms of `tries` version requests made one after the other by a
// process of `uid`, 1000 for each that got no version within 1 s; empty
// when that process could not take the user id.
std::vector<double> TimedVersionRequestsAs(uid_t uid, int tries)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return {};
    UniqueFd in(pipeFds[0]);
    UniqueFd out(pipeFds[1]);
    const pid_t child = ::fork();
    if (child == 0)
    {
        in.Reset();
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(3);
        for (int i = 0; i < tries; ++i)
        {
            const std::optional<Clock::duration> taken = TimedVersionRequest();
            const double ms = taken ? Milliseconds(*taken) : 1000.0;
            if (!Tolmera::WriteAll(out.Get(), reinterpret_cast<const char*>(&ms), sizeof(ms)))
                ::_exit(4);
        }
        ::_exit(0);
    }
    out.Reset();
    std::vector<double> latencies;
    double ms = 0;
    while (::read(in.Get(), &ms, sizeof(ms)) == static_cast<ssize_t>(sizeof(ms)))
        latencies.push_back(ms);
    ::waitpid(child, nullptr, 0);
    return latencies;
}

// How many of `latencies` are within `limit`, with the median and the
// slowest for the failure message.
struct LatencySummary
{
    int inTime = 0;
    double median = 0;
    double slowest = 0;
};

LatencySummary Summarise(std::vector<double> latencies, double limit)
{
    LatencySummary summary;
    if (latencies.empty())
        return summary;
    summary.inTime =
        static_cast<int>(std::count_if(latencies.begin(), latencies.end(), [limit](double ms) { return ms <= limit; }));
    std::sort(latencies.begin(), latencies.end());
    summary.median = latencies[latencies.size() / 2];
    summary.slowest = latencies.back();
    return summary;
}

class HelperFloodTest : public TestSupport::SandboxTest
{
protected:
    void SetUp() override
    {
        if (!churn.Missing().empty())
            GTEST_SKIP() << churn.Missing();
        std::string error;
        ASSERT_TRUE(churn.Start(error)) << error;
    }

    TestSupport::HelperChurn churn{{}};
};

// Another user's churn against the helper an ordinary user registered.
using TestSupport::ChurnCase;

class RegisteredUserUnderFlood : public TestSupport::SandboxTest, public ::testing::WithParamInterface<ChurnCase>
{
protected:
    void SetUp() override
    {
        if (!churn.Missing().empty())
            GTEST_SKIP() << churn.Missing();
        std::string error;
        ASSERT_TRUE(churn.Start(error)) << error;
    }

    TestSupport::HelperChurn churn{{RegisteredUser, OtherUser, GetParam().perSecond}};
};

} // namespace

TEST_F(HelperFloodTest, RootIsAnsweredWithinTheVersionCheckTimeOut)
{
    const auto within = std::chrono::milliseconds(30);
    const unsigned long floodBefore = churn.Flood().Connections();
    std::vector<double> latencies;
    int inTime = 0;
    for (int i = 0; i < 100; ++i)
    {
        const std::optional<Clock::duration> taken = TimedVersionRequest();
        latencies.push_back(taken ? Milliseconds(*taken) : 1000.0);
        if (taken && *taken <= within)
            ++inTime;
    }
    const unsigned long floodConnections = churn.Flood().Connections() - floodBefore;
    std::sort(latencies.begin(), latencies.end());
    EXPECT_GE(inTime, 99) << "answered within 30 ms; median " << latencies[latencies.size() / 2] << " ms, max "
                          << latencies.back() << " ms (1000: no answer within 1 s), meanwhile " << floodConnections
                          << " connections of the flood";
    // The flood went on all along.
    EXPECT_GT(floodConnections, 100u);
}

TEST_F(HelperFloodTest, StopEndsTheHelperPromptly)
{
    std::vector<double> stops;
    for (int round = 0; round < StopRounds; ++round)
    {
        std::string error;
        if (round > 0)
        {
            ASSERT_TRUE(churn.Register(error)) << error;
        }
        const auto start = Clock::now();
        ASSERT_TRUE(StopHelper(Label)) << "round " << round;
        stops.push_back(Milliseconds(Clock::now() - start));
    }
    std::string all;
    for (const double ms : stops)
        all += " " + std::to_string(static_cast<int>(ms));
    RecordProperty("stop_ms", all);
    // Without the loop's attention the helper would only go once the queue
    // happens to run empty, or at the end of its 2 s of grace; where the
    // loop attends to it, in a few ms.
    const auto slow = std::count_if(stops.begin(), stops.end(), [](double ms) { return ms >= StopLimitMs; });
    EXPECT_LE(slow, SlowStopsAllowed) << "rounds of " << StopRounds << " whose stop took " << StopLimitMs
                                      << " ms or more; ms from SIGTERM to the helper's end in each:" << all;
}

TEST_P(RegisteredUserUnderFlood, IsAnsweredWithinTheVersionCheckTimeOut)
{
    const unsigned long floodBefore = churn.Flood().Connections();
    const auto start = Clock::now();
    const std::vector<double> latencies = TimedVersionRequestsAs(RegisteredUser, 100);
    const double seconds = Milliseconds(Clock::now() - start) / 1000;
    const unsigned long floodConnections = churn.Flood().Connections() - floodBefore;
    ASSERT_EQ(latencies.size(), 100u) << "the registered user's process did not make its 100 requests";
    const LatencySummary summary = Summarise(latencies, 30.0);
    RecordProperty("median_ms", std::to_string(summary.median));
    RecordProperty("max_ms", std::to_string(summary.slowest));
    EXPECT_GE(summary.inTime, 99) << "answered within 30 ms; median " << summary.median << " ms, max "
                                  << summary.slowest << " ms (1000: no version within 1 s), meanwhile "
                                  << floodConnections << " connections of the flood in " << seconds << " s";
    // The flood went on all along, at its rate where it has one.
    const unsigned perSecond = GetParam().perSecond;
    EXPECT_GT(floodConnections, perSecond ? static_cast<unsigned long>(perSecond * seconds / 2) : 100ul);
}

INSTANTIATE_TEST_SUITE_P(Churn, RegisteredUserUnderFlood,
                         ::testing::Values(ChurnCase{0}, ChurnCase{200}, ChurnCase{300}), TestSupport::ChurnCaseName);
