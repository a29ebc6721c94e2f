// Removing what the stand-in disk-image tool unpacked: whole, however deep
// it nests, and nothing outside it.
#include "platform/UnpackedTree.h"

#include "tests/support/NestedFolders.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <ostream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = boost::filesystem;
using TestSupport::ReadFile;
using Tolmera::Platform::RemoveUnpackedTree;

namespace
{

struct DeepTreeCase
{
    const char* name;
    std::size_t depth;
    // Descriptors the removal may open beside those already open; 0: no limit.
    unsigned spareDescriptors;
};

void PrintTo(const DeepTreeCase& c, std::ostream* os)
{
    *os << c.name << " (" << c.depth << " levels)";
}

unsigned OpenDescriptors()
{
    unsigned count = 0;
    for (fs::directory_iterator it("/proc/self/fd"), end; it != end; ++it)
        ++count;
    return count;
}

class DeepTreeTest : public ::testing::TestWithParam<DeepTreeCase>
{
protected:
    // A tree of `depth` levels; every 25th holds a file, a link to a file
    // outside, a link to a folder outside and a folder of its own beside the
    // way down; some levels are read-only or not to be entered by their
    // owner (which hinders only an ordinary user).
    void MakeTree(std::size_t depth)
    {
        dir.Write("outside/kept", "kept");
        ASSERT_TRUE(TestSupport::MakeNestedFolders(tree, depth, "d", [this](int fd, std::size_t level) {
            if (level % 25 != 0)
                return;
            const int file = ::openat(fd, "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(file, 0);
            ::close(file);
            ASSERT_EQ(::symlinkat((dir / "outside/kept").c_str(), fd, "kept"), 0);
            ASSERT_EQ(::symlinkat((dir / "outside").c_str(), fd, "outside"), 0);
            ASSERT_EQ(::mkdirat(fd, "side", 0755), 0);
            ASSERT_EQ(::mkdirat(fd, "side/inner", 0755), 0);
            if (level % 50 == 0)
                ::fchmod(fd, level % 100 == 0 ? 0555 : 0);
        }));
        ASSERT_EQ(TestSupport::NestedDepth(tree), depth);
    }

    TestSupport::TempDir dir;
    const std::string tree = dir / "updatemanager";
};

} // namespace

TEST_P(DeepTreeTest, IsRemovedWholeWithBoundedDescriptorsAndNothingOutside)
{
    const DeepTreeCase& c = GetParam();
    MakeTree(c.depth);

    // In a child of its own, so that the limit binds nothing else.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        ::close(out[0]);
        if (c.spareDescriptors != 0)
        {
            const rlim_t limit = OpenDescriptors() + c.spareDescriptors;
            const rlimit bound = {limit, limit};
            if (::setrlimit(RLIMIT_NOFILE, &bound) != 0)
                ::_exit(3);
        }
        std::string error;
        const bool removed = RemoveUnpackedTree(tree, error);
        (void)!::write(out[1], error.data(), error.size());
        ::_exit(removed ? 0 : 1);
    }
    ::close(out[1]);
    std::string error;
    char buffer[512];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        error.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << error;
    EXPECT_EQ(error, "");
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(ReadFile(dir / "outside/kept"), "kept");
}

INSTANTIATE_TEST_SUITE_P(Depths, DeepTreeTest,
                         ::testing::Values(DeepTreeCase{"shallow", 3, 0}, DeepTreeCase{"three hundred levels", 300, 0},
                                           // The removal keeps 64 levels open at most; a recursion
                                           // that holds one per level needs a thousand.
                                           DeepTreeCase{"a thousand levels, 100 spare descriptors", 1000, 100}),
                         [](const ::testing::TestParamInfo<DeepTreeCase>& info) {
                             return "Depth" + std::to_string(info.param.depth);
                         });

TEST(UnpackedTreeTest, ALinkAsTheTopIsRemovedAndWhatItLeadsToKept)
{
    TestSupport::TempDir dir;
    dir.Write("outside/kept", "kept");
    fs::create_symlink(dir / "outside", dir / "updatemanager");
    std::string error;
    EXPECT_TRUE(RemoveUnpackedTree(dir / "updatemanager", error)) << error;
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "updatemanager")));
    EXPECT_EQ(ReadFile(dir / "outside/kept"), "kept");
    EXPECT_TRUE(RemoveUnpackedTree(dir / "missing", error)) << error;
}
