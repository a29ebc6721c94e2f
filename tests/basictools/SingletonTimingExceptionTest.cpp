#include "basictools/CException.h"
#include "basictools/CSingleton.h"
#include "basictools/CTiming.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

using Tolmera::CException;
using Tolmera::CTiming;

namespace
{

std::atomic<int> gConstructed{0};
std::atomic<int> gDestroyed{0};

struct Slow : CSingleton<Slow>
{
    Slow()
    {
        ++gConstructed;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ~Slow() override { ++gDestroyed; }
};

std::atomic<int> gThrowsLeft{1};
struct Fragile : CSingleton<Fragile>
{
    Fragile()
    {
        if (gThrowsLeft-- > 0)
            throw std::runtime_error("first construction fails");
    }
};

TEST(Singleton, ConcurrentFirstCallsCreateOneInstance)
{
    CSingleton<Slow>::Destroy(); // another test may have left one
    gConstructed = 0;
    std::vector<std::thread> threads;
    std::vector<Slow*> seen(16, nullptr);
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&seen, i] { seen[i] = CSingleton<Slow>::Instance(); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(gConstructed.load(), 1);
    for (Slow* p : seen)
        EXPECT_EQ(p, seen[0]);
}

TEST(Singleton, DestroyThenInstanceRecreates)
{
    CSingleton<Slow>::Instance();
    gConstructed = 0;
    gDestroyed = 0;
    CSingleton<Slow>::Destroy();
    EXPECT_EQ(gDestroyed.load(), 1);
    CSingleton<Slow>::Destroy(); // nothing left: does nothing
    EXPECT_EQ(gDestroyed.load(), 1);
    ASSERT_NE(CSingleton<Slow>::Instance(), nullptr);
    EXPECT_EQ(gConstructed.load(), 1);
}

TEST(Singleton, ThrowingConstructorLeavesNoInstanceAndRetries)
{
    CSingleton<Fragile>::Destroy(); // left by an earlier run of this test
    gThrowsLeft = 1;
    EXPECT_THROW(CSingleton<Fragile>::Instance(), std::runtime_error);
    EXPECT_NE(CSingleton<Fragile>::Instance(), nullptr);
}

TEST(Exception, MessageNamesFileAndLine)
{
    const CException e("Bad value", "a/b", 12);
    EXPECT_STREQ(e.what(), "Bad value(a/b::Line 12)");
    try
    {
        throw CException("x", "f", 1);
    }
    catch (const std::exception& caught)
    {
        EXPECT_STREQ(caught.what(), "x(f::Line 1)");
    }
}

TEST(Timing, LogsOnceAtLevelsOneToThree)
{
    TestSupport::LogCapture capture;
    // Lower the bar: only thresholds decide, and every category has 3, so
    // timers at level 1..2 stay silent while level 3 is written.
    for (int level : {0, 1, 2, 3, 4, 5})
    {
        CTiming t("T" + std::to_string(level), level, true);
    }
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_search(lines[0], std::regex(R"(\| timing {10}\| warning \| T3 : \d+ ms\n$)"))) << lines[0];
}

// The clock CTiming reads.
using SystemClock = std::chrono::system_clock;

// What a timer can have measured, in µs: it started between two readings of
// the clock and stopped between two others.
struct Bounds
{
    std::int64_t shortest = 0;
    std::int64_t longest = 0;
};

Bounds Between(SystemClock::time_point startedAfter, SystemClock::time_point startedBefore,
               SystemClock::time_point stoppedAfter, SystemClock::time_point stoppedBefore)
{
    using std::chrono::duration_cast;
    using std::chrono::microseconds;
    return {duration_cast<microseconds>(stoppedAfter - startedBefore).count(),
            duration_cast<microseconds>(stoppedBefore - startedAfter).count()};
}

// Whether bounds in ms leave one truncated value, and one that rounding
// would print one higher: a single ms, past its half.
bool TellsTruncationFromRounding(const Bounds& b)
{
    return b.shortest / 1000 == b.longest / 1000 && b.shortest % 1000 >= 500;
}

struct TimingCase
{
    const char* name;
    bool milliseconds;
    std::chrono::microseconds target; // for ms, past the half of a ms
    const char* unit;
};

void PrintTo(const TimingCase& c, std::ostream* os)
{
    *os << c.name;
}

class TimingTruncation : public ::testing::TestWithParam<TimingCase>
{};

TEST_P(TimingTruncation, ElapsedAndTheLoggedTimeAreTruncated)
{
    const TimingCase& c = GetParam();
    TestSupport::LogCapture capture;
    std::int64_t elapsed = 0;
    Bounds elapsedBounds, loggedBounds;
    // A busy wait, as a sleep overshoots by more than the half ms that
    // tells the two apart; a run that the machine held up is done again.
    for (int attempt = 0; attempt < 50; ++attempt)
    {
        const auto beforeStart = SystemClock::now();
        auto timer = std::make_unique<CTiming>("T", 3, c.milliseconds);
        const auto afterStart = SystemClock::now();
        EXPECT_EQ(timer->UnitName(), c.unit);
        while (SystemClock::now() - afterStart < c.target)
        {
        }
        const auto beforeElapsed = SystemClock::now();
        elapsed = timer->Elapsed();
        const auto afterElapsed = SystemClock::now();
        timer.reset(); // logs
        const auto afterStop = SystemClock::now();
        elapsedBounds = Between(beforeStart, afterStart, beforeElapsed, afterElapsed);
        loggedBounds = Between(beforeStart, afterStart, afterElapsed, afterStop);
        if (!c.milliseconds ||
            (TellsTruncationFromRounding(elapsedBounds) && TellsTruncationFromRounding(loggedBounds)))
            break;
    }

    const auto lines = capture.Lines();
    ASSERT_FALSE(lines.empty());
    std::smatch match;
    ASSERT_TRUE(std::regex_search(lines.back(), match, std::regex(R"(\| T : (\d+) (\S+)\n$)"))) << lines.back();
    const std::int64_t logged = std::stoll(match[1]);
    EXPECT_EQ(match[2], c.unit);
    if (c.milliseconds)
    {
        ASSERT_TRUE(TellsTruncationFromRounding(elapsedBounds) && TellsTruncationFromRounding(loggedBounds))
            << "no run close enough to its target: " << loggedBounds.shortest << ".." << loggedBounds.longest << " us";
        EXPECT_EQ(elapsed, elapsedBounds.shortest / 1000) << elapsedBounds.shortest << " us";
        EXPECT_EQ(logged, loggedBounds.shortest / 1000) << loggedBounds.shortest << " us";
    }
    else
    {
        EXPECT_GE(elapsed, elapsedBounds.shortest);
        EXPECT_LE(elapsed, elapsedBounds.longest);
        EXPECT_GE(logged, loggedBounds.shortest);
        EXPECT_LE(logged, loggedBounds.longest);
    }
}

// 0.7 ms prints 0 and 1.7 ms prints 1, where rounding would print 1 and 2.
INSTANTIATE_TEST_SUITE_P(Table, TimingTruncation,
                         ::testing::Values(TimingCase{"millisBelowOne", true, std::chrono::microseconds(700), "ms"},
                                           TimingCase{"millis", true, std::chrono::microseconds(1700), "ms"},
                                           TimingCase{"micros", false, std::chrono::microseconds(1700), "micros"}));

} // namespace
