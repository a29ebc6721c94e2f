#include "basictools/CException.h"
#include "basictools/CSingleton.h"
#include "basictools/CTiming.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <stdexcept>
#include <thread>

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

TEST(Timing, UnitsAndTruncation)
{
    CTiming ms("a", 0, true);
    CTiming us("b", 0, false);
    EXPECT_EQ(ms.UnitName(), "ms");
    EXPECT_EQ(us.UnitName(), "micros");
    std::this_thread::sleep_for(std::chrono::microseconds(1999));
    const auto micros = us.Elapsed();
    const auto millis = ms.Elapsed();
    EXPECT_GE(micros, 1999);
    EXPECT_GE(millis, 1);
    EXPECT_LT(millis, micros / 1000 + 50);
}

} // namespace
