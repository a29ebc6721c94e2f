#include "basictools/LockFile.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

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
    lock.Release();
    EXPECT_FALSE(lock.Held());
    EXPECT_EQ(TestSupport::ReadFile(path), "someone else's");
}
