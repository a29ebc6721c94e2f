// A disk image installed through Installer::Install: when its mount point
// may be used, and what is logged on the way.
#include "updatemanager/src/transfer/Installer.h"
#include "updatemanager/src/transfer/MountPointNames.h"

#include "tests/support/HelperFixture.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <ostream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = boost::filesystem;
using namespace Tolmera::UpdateManager;

namespace
{

class DiskImageTest : public TestSupport::SandboxTest
{
protected:
    void SetUp() override { Logger().SetThreshold("install", LogLevel::Debug); }

    // A stand-in image (a tar archive) holding one package.
    std::string Image()
    {
        sandbox.Dir().Write("image.content/Setup.pkg", "package bytes");
        const std::string image = sandbox / "Product.dmg";
        EXPECT_TRUE(TestSupport::MakeTar(sandbox / "image.content", image));
        return image;
    }

    void Install(const std::string& image)
    {
        Installer installer;
        installer.SetUrlAndPath("u", image);
        installer.SetState(ProductState::InstallInProgress);
        installer.Install();
    }

    // Whether a line holding `first` comes before one holding `second`.
    bool LoggedBefore(const std::string& first, const std::string& second) const
    {
        const std::vector<std::string> lines = log.Lines();
        for (const auto& line : lines)
        {
            if (line.find(second) != std::string::npos)
                return false;
            if (line.find(first) != std::string::npos)
                return true;
        }
        return false;
    }

    bool MountToolRun() const { return log.Contains(" attach "); }

    TestSupport::LogCapture log;
};

} // namespace

TEST_F(DiskImageTest, ALockThatCannotBeTakenForANameLeavesTheImageUnmounted)
{
    // A disk with no inode left: the lock file of the first name cannot be
    // made, which tells nothing of whether another install uses the name.
    TestSupport::TmpfsMount disk("64k,nr_inodes=32");
    if (!disk.Mounted())
        GTEST_SKIP() << disk.Error();
    const std::string image = Image();
    const std::string volumes = disk / "Volumes";
    ASSERT_EQ(::mkdir(volumes.c_str(), 0700), 0);
    ::setenv("TOLMERA_VOLUMES_DIR", volumes.c_str(), 1);
    for (int n = 0;; ++n)
    {
        const int fd = ::open((disk / ("filler-" + std::to_string(n))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
        {
            ASSERT_EQ(errno, ENOSPC);
            break;
        }
        ::close(fd);
    }

    Install(image);
    EXPECT_TRUE(log.Contains("Cannot take the lock of \"" + volumes + "/updatemanager\": " + std::strerror(ENOSPC)))
        << log.All();
    EXPECT_FALSE(MountToolRun()) << log.All();
    EXPECT_TRUE(log.Contains(
        "\"" + volumes + "/updatemanager\" has not been mounted. Opening the dmg so that the user can install anyway."))
        << log.All();
    // Handed on as an image that could not be mounted: opened for the user.
    EXPECT_TRUE(log.Contains("Open installer " + image)) << log.All();
    std::vector<std::string> volumesContent;
    for (fs::directory_iterator it(volumes), end; it != end; ++it)
        volumesContent.push_back(it->path().filename().string());
    EXPECT_EQ(volumesContent, std::vector<std::string>());
}

TEST_F(DiskImageTest, NoNameIsChosenWhenNoDescriptorIsLeftForItsLock)
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime checks open pipes of their own: with no
    // descriptor left they report faults that are not there.
    GTEST_SKIP() << "not under the sanitizers, whose checks need descriptors this test takes away";
#endif
    const TrustedFolder folder = TrustedFolder::Open(sandbox.VolumesDir(), FolderOwner::UsOrRoot);
    ASSERT_TRUE(folder.IsOpen()) << folder.Problem();
    // In a child of its own, whose every descriptor is in use.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        const int spare = ::dup(0);
        const rlimit bound = {static_cast<rlim_t>(spare), static_cast<rlim_t>(spare)};
        if (spare < 0 || ::setrlimit(RLIMIT_NOFILE, &bound) != 0)
            ::_exit(3);
        MountPointLock lock;
        const std::string name = MountPointNames(folder).Choose(lock);
        const bool reasonLogged =
            log.Contains("Cannot take the lock of \"" + sandbox.VolumesDir() + "/updatemanager\": ");
        ::_exit(!name.empty() ? 1 : !reasonLogged ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // 1: a name was chosen without its lock; 2: no reason was logged.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(sandbox.VolumesDir() + "/updatemanager.lock"));
}

namespace
{

struct MountingLogCase
{
    const char* name;
    // Prepares the folder of the mount points (TOLMERA_VOLUMES_DIR) in the sandbox.
    std::function<void(const TestSupport::PlatformSandbox&)> prepare;
    const char* outcome; // a message logged once the mount was tried or given up
};

void PrintTo(const MountingLogCase& c, std::ostream* os)
{
    *os << c.name;
}

class MountingLogTest : public DiskImageTest, public ::testing::WithParamInterface<MountingLogCase>
{};

} // namespace

TEST_P(MountingLogTest, MountingIsLoggedBeforeTheMountIsTriedOrGivenUp)
{
    GetParam().prepare(sandbox);
    Logger().SetThreshold("update_manager", LogLevel::Debug);
    Install(Image());
    EXPECT_TRUE(log.Contains(GetParam().outcome)) << log.All();
    EXPECT_TRUE(LoggedBefore("| info   | Mounting installer.", GetParam().outcome)) << log.All();
    const std::vector<std::string> lines = log.Lines();
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& line) { return line.find("Mounting installer.") != std::string::npos; }),
        1)
        << log.All();
}

namespace
{

void MountedAsUsual(const TestSupport::PlatformSandbox&) {}

// Open to all, inside a folder open to all: not ours to use or make afresh.
void FolderOpenToAll(const TestSupport::PlatformSandbox& sandbox)
{
    const std::string parent = sandbox / "open";
    fs::create_directories(parent + "/Volumes");
    ::chmod(parent.c_str(), 0777);
    ::chmod((parent + "/Volumes").c_str(), 0777);
    ::setenv("TOLMERA_VOLUMES_DIR", (parent + "/Volumes").c_str(), 1);
}

void EveryNameTaken(const TestSupport::PlatformSandbox& sandbox)
{
    const std::string base = sandbox.VolumesDir() + "/updatemanager";
    fs::create_directories(base);
    for (int n = 1; n < 100; ++n)
        fs::create_directories(base + "-" + std::to_string(n));
}

const MountingLogCase MountingLogCases[] = {
    {"mounted", MountedAsUsual, " has been succesfully mounted."},
    {"folder of the mount points refused", FolderOpenToAll, "Refusing to mount "},
    {"no name free", EveryNameTaken, "No mount point is free in "},
};

std::string MountingLogCaseName(const ::testing::TestParamInfo<MountingLogCase>& info)
{
    const char* const names[] = {"Mounted", "FolderRefused", "NoNameFree"};
    return names[info.index];
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Paths, MountingLogTest, ::testing::ValuesIn(MountingLogCases), MountingLogCaseName);
