#include "basictools/LockFile.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <ostream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = boost::filesystem;
using Tolmera::LockFile;

namespace
{

// What stands at the lock file's name before the claim.
struct StandingCase
{
    const char* name;
    std::function<void(const TestSupport::TempDir& dir)> plant;
    LockFile::Claim claim;
    const char* error;
    bool needsRoot;
};

void PrintTo(const StandingCase& c, std::ostream* os)
{
    *os << c.name;
}

class LockFileStandingTest : public ::testing::TestWithParam<StandingCase>
{
protected:
    TestSupport::TempDir dir;
};

} // namespace

TEST_P(LockFileStandingTest, OnlyARegularFileOfOursIsClaimed)
{
    const StandingCase& c = GetParam();
    if (c.needsRoot && ::geteuid() != 0)
        GTEST_SKIP() << "needs root to hand a file to another user";
    c.plant(dir);
    LockFile lock;
    EXPECT_EQ(lock.Take(AT_FDCWD, dir / "name.lock"), c.claim);
    EXPECT_EQ(lock.Error(), c.error);
    EXPECT_EQ(lock.Held(), c.claim == LockFile::Claim::Held);
    // Nothing is written through a link, nor made where it points.
    EXPECT_FALSE(fs::exists(dir / "target"));
}

INSTANTIATE_TEST_SUITE_P(
    Standing, LockFileStandingTest,
    ::testing::Values(
        StandingCase{"nothing", [](const TestSupport::TempDir&) {}, LockFile::Claim::Held, "", false},
        StandingCase{"a lock file of ours", [](const TestSupport::TempDir& d) { d.Write("name.lock", ""); },
                     LockFile::Claim::Held, "", false},
        StandingCase{"a link",
                     [](const TestSupport::TempDir& d) {
                         ASSERT_EQ(::symlink((d / "target").c_str(), (d / "name.lock").c_str()), 0);
                     },
                     LockFile::Claim::Refused, "Too many levels of symbolic links", false},
        // open(2) must not wait for a writer.
        StandingCase{"a named pipe",
                     [](const TestSupport::TempDir& d) { ASSERT_EQ(::mkfifo((d / "name.lock").c_str(), 0600), 0); },
                     LockFile::Claim::Refused, "not a regular file", false},
        StandingCase{"a folder", [](const TestSupport::TempDir& d) { d.Write("name.lock/inside", "x"); },
                     LockFile::Claim::Refused, "Is a directory", false},
        StandingCase{"a file of another user",
                     [](const TestSupport::TempDir& d) {
                         d.Write("name.lock", "");
                         ASSERT_EQ(::chown((d / "name.lock").c_str(), 65534, 65534), 0);
                     },
                     LockFile::Claim::Refused, "it belongs to another user", true},
        StandingCase{"no folder", [](const TestSupport::TempDir& d) { fs::remove_all(d.Path()); },
                     LockFile::Claim::Unavailable, "No such file or directory", false}),
    [](const ::testing::TestParamInfo<StandingCase>& info) { return "Case" + std::to_string(info.index); });

TEST(LockFile, OneHolderAtATimeAndTheFileGoesWithTheRelease)
{
    TestSupport::TempDir dir;
    const int dirFd = ::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd, 0);
    {
        LockFile first;
        ASSERT_EQ(first.Take(dirFd, "name.lock"), LockFile::Claim::Held);
        EXPECT_TRUE(first.Created());
        struct stat st = {};
        ASSERT_EQ(::stat((dir / "name.lock").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        LockFile second;
        EXPECT_EQ(second.Take(dirFd, "name.lock"), LockFile::Claim::Busy);
        EXPECT_FALSE(second.Held());
        first.ReleaseKeepingFile();
        EXPECT_TRUE(fs::exists(dir / "name.lock"));
        // Left by a holder that is gone: taken over, not made.
        ASSERT_EQ(second.Take(dirFd, "name.lock"), LockFile::Claim::Held);
        EXPECT_FALSE(second.Created());
    }
    EXPECT_FALSE(fs::exists(dir / "name.lock"));
    ::close(dirFd);
}

TEST(LockFile, ReleaseRemovesOnlyTheFileItHolds)
{
    // The name now leads to another file (a later holder's): it stays.
    TestSupport::TempDir dir;
    const std::string path = dir / "name.lock";
    LockFile lock;
    ASSERT_EQ(lock.Take(AT_FDCWD, path), LockFile::Claim::Held);
    ASSERT_EQ(std::rename(path.c_str(), (dir / "moved").c_str()), 0);
    dir.Write("name.lock", "someone else's");
    lock.RemoveFileAndRelease();
    EXPECT_FALSE(lock.Held());
    EXPECT_EQ(TestSupport::ReadFile(path), "someone else's");
}

namespace
{

// What the claims of a stress on one name came to.
struct StressCount
{
    unsigned long held = 0;
    unsigned long busy = 0;
    unsigned long doubleHolders = 0; // a claim held while another was
    unsigned long unavailable = 0;   // the folder is there: never right
    unsigned long refused = 0;       // only lock files stand there: never right
    std::string firstError;
};

// `threads` threads take the lock file `name` in the folder at `dirFd` and
// release it (removing the file, as a holder does) again and again for
// `duration`. Each holder stays a moment (a yield), so that a second holder
// meets it.
StressCount StressOneName(int dirFd, const std::string& name, int threads, std::chrono::milliseconds duration)
{
    std::atomic<int> holders{0};
    std::mutex mutex;
    StressCount total;
    const auto deadline = std::chrono::steady_clock::now() + duration;
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back([&] {
            StressCount count;
            while (std::chrono::steady_clock::now() < deadline)
            {
                LockFile lock;
                switch (lock.Take(dirFd, name))
                {
                case LockFile::Claim::Held:
                    ++count.held;
                    if (holders.fetch_add(1) != 0)
                        ++count.doubleHolders;
                    std::this_thread::yield();
                    if (holders.fetch_sub(1) != 1)
                        ++count.doubleHolders;
                    lock.RemoveFileAndRelease();
                    break;
                case LockFile::Claim::Busy:
                    ++count.busy;
                    break;
                case LockFile::Claim::Unavailable:
                    ++count.unavailable;
                    if (count.firstError.empty())
                        count.firstError = lock.Error();
                    break;
                case LockFile::Claim::Refused:
                    ++count.refused;
                    if (count.firstError.empty())
                        count.firstError = lock.Error();
                    break;
                }
            }
            std::lock_guard<std::mutex> lock(mutex);
            total.held += count.held;
            total.busy += count.busy;
            total.doubleHolders += count.doubleHolders;
            total.unavailable += count.unavailable;
            total.refused += count.refused;
            if (total.firstError.empty())
                total.firstError = count.firstError;
        });
    for (auto& thread : running)
        thread.join();
    return total;
}

} // namespace

// Every holder removes the file on its release, so claims keep meeting a
// name that is removed or made anew between their steps: one that locks a
// file whose name has gone meanwhile holds nothing (a second holder takes
// the new file), and one that finds the name gone between its two opens
// must try again rather than give up. Separate opens of one file exclude
// each other whether in threads or processes, so threads show both.
TEST(LockFile, ThreadsTakingOneNameNeverHoldItTogetherNorFindItUnavailable)
{
    TestSupport::TempDir dir;
    const int dirFd = ::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd, 0);
    const StressCount count = StressOneName(dirFd, "name.lock", 4, std::chrono::seconds(2));
    ::close(dirFd);
    const std::string figures = "held " + std::to_string(count.held) + ", busy " + std::to_string(count.busy) +
                                ", unavailable " + std::to_string(count.unavailable) + ", refused " +
                                std::to_string(count.refused) + ", first error \"" + count.firstError + "\"";
    EXPECT_EQ(count.doubleHolders, 0u) << figures;
    EXPECT_EQ(count.unavailable, 0u) << figures;
    EXPECT_EQ(count.refused, 0u) << figures;
    // The stress took place: the name passed from holder to holder.
    EXPECT_GT(count.held, 100u) << figures;
    EXPECT_FALSE(fs::exists(dir / "name.lock"));
}
