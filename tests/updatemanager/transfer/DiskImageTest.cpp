// A disk image installed through Installer::Install: when its mount point
// may be used.
#include "updatemanager/src/transfer/Installer.h"

#include "tests/support/HelperFixture.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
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
    EXPECT_TRUE(log.Contains("\"" + volumes +
                             "/updatemanager\" has not been mounted. Opening the dmg so that the user can install anyway."))
        << log.All();
    // Handed on as an image that could not be mounted: opened for the user.
    EXPECT_TRUE(log.Contains("Open installer " + image)) << log.All();
    std::vector<std::string> volumesContent;
    for (fs::directory_iterator it(volumes), end; it != end; ++it)
        volumesContent.push_back(it->path().filename().string());
    EXPECT_EQ(volumesContent, std::vector<std::string>());
}
