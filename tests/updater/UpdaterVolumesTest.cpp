// The real updater, run as root, installing a disk image while another
// local user (uid 65534) attacks the folder of the mount points: that user
// made /tmp/Tolmera/Volumes while /tmp/Tolmera was still open to all.
#include "basictools/CopyFile.h"
#include "tests/support/HelperFixture.h"
#include "tests/support/PackageBuilder.h"
#include "tests/support/ResourcesServer.h"
#include "tests/support/SampleProduct.h"
#include "tests/support/TempDir.h"
#include "tests/support/UpdaterTestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = boost::filesystem;
using TestSupport::ReadFile;
using TestSupport::ResourcesServer;
using UpdaterTest::ProcessResult;

namespace
{

constexpr uid_t OtherUser = 65534;
const std::string DownloadFolder = TestSupport::DownloadFolderPath;
const std::string Volumes = DownloadFolder + "/Volumes";
const std::string Base = Volumes + "/updatemanager";

// Another user's process that entered the folder of the mount points while
// it could, and from there swaps the mount point for its own package as
// soon as the image is unpacked. Ended when the object goes.
class MountPointSwapper
{
public:
    explicit MountPointSwapper(const std::string& evilPackage)
    {
        const std::string evil = ReadFile(evilPackage);
        _pid = ::fork();
        if (_pid != 0)
            return;
        if (::chdir(Volumes.c_str()) != 0 || ::setresgid(OtherUser, OtherUser, OtherUser) != 0 ||
            ::setresuid(OtherUser, OtherUser, OtherUser) != 0)
            ::_exit(2);
        for (int i = 0; i < 60000; ++i)
        {
            struct stat st = {};
            if (::stat("updatemanager/Setup.pkg", &st) == 0)
            {
                ::rename("updatemanager", "updatemanager.x");
                ::mkdir("updatemanager", 0755);
                std::ofstream("updatemanager/Setup.pkg", std::ios::binary) << evil;
                ::_exit(0);
            }
            ::usleep(500);
        }
        ::_exit(1);
    }
    ~MountPointSwapper()
    {
        if (_pid <= 0)
            return;
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, nullptr, 0);
    }
    MountPointSwapper(const MountPointSwapper&) = delete;
    MountPointSwapper& operator=(const MountPointSwapper&) = delete;

private:
    pid_t _pid = -1;
};

class UpdaterVolumesAttack : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to act as another user";
        // The real folder of the mount points, inside the download folder.
        ::unsetenv("TOLMERA_VOLUMES_DIR");

        // The product's image: a package that installs the sample program.
        sandbox.Dir().Write("ours/opt/sample-product/.keep", "");
        Tolmera::CopyFile(SAMPLE_PROGRAM_PATH, sandbox / "ours/opt/sample-product/sample");
        ::chmod((sandbox / "ours/opt/sample-product/sample").c_str(), 0755);
        fs::create_directories(sandbox / "image");
        ASSERT_TRUE(TestSupport::MakePackage(sandbox / "ours", sandbox / "image/Setup.pkg"));
        ASSERT_TRUE(TestSupport::MakeTar(sandbox / "image", sandbox / "Product.dmg"));
        sandbox.Dir().Write("evil/opt/evil", "theirs\n");
        ASSERT_TRUE(TestSupport::MakePackage(sandbox / "evil", evilPackage));
        rootOnly = sandbox.Dir().Write("root-only", "secret\n");
        ::chmod(rootOnly.c_str(), 0600);

        // Once open to all, the other user's folder inside it; the updater
        // narrows the download folder itself.
        ASSERT_EQ(::mkdir(DownloadFolder.c_str(), 0777), 0);
        ASSERT_EQ(::chmod(DownloadFolder.c_str(), 0777), 0);
        ASSERT_EQ(::mkdir(Volumes.c_str(), 0777), 0);
        ASSERT_EQ(::chmod(Volumes.c_str(), 0777), 0);
        ASSERT_EQ(::chown(Volumes.c_str(), OtherUser, OtherUser), 0);
    }

    ProcessResult RunUpdater()
    {
        ResourcesServer::Options options;
        options.sku = UpdaterTest::SampleSku;
        options.installerName = "sample-product-1.2.0.dmg";
        options.installer = ReadFile(sandbox / "Product.dmg");
        ResourcesServer server(options);
        return UpdaterTest::RunUnderXvfb({UPDATER_PATH, "--product-sku", options.sku, "--server", server.BaseUrl(),
                                          "--", sandbox.InstallRoot() + "/opt/sample-product/sample", "again"},
                                         60000, {{"SAMPLE_PROGRAM_OUT", relaunchOut}});
    }

    // Nothing of the other user's installed, no root file changed, the
    // process ended: here by relaunching our own product, since the folder
    // was made afresh inside the download folder.
    void ExpectOursAlone(const ProcessResult& r)
    {
        const std::string described =
            "status " + std::to_string(r.status) + "\nstdout: " + r.out + "\nstderr: " + r.err;
        EXPECT_FALSE(r.timedOut) << described;
        EXPECT_EQ(r.status, 0) << described;
        EXPECT_FALSE(fs::exists(sandbox.InstallRoot() + "/opt/evil")) << described;
        EXPECT_EQ(ReadFile(rootOnly), "secret\n");
        ASSERT_TRUE(fs::exists(relaunchOut)) << described;
        EXPECT_EQ(
            UpdaterTest::Lines(ReadFile(relaunchOut)),
            (std::vector<std::string>{"\"" + sandbox.InstallRoot() + "/opt/sample-product/sample\"", "\"again\""}));
        struct stat st = {};
        ASSERT_EQ(::lstat(Volumes.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 022, 0u);
    }

    TestSupport::DownloadFolderGuard folder;
    TestSupport::PlatformSandbox sandbox;
    TestSupport::TempDir dir;
    const std::string evilPackage = dir / "evil.pkg";
    const std::string relaunchOut = dir / "relaunched-argv.txt";
    std::string rootOnly;
};

} // namespace

TEST_F(UpdaterVolumesAttack, TheirSwapAfterTheUnpackingInstallsNothingOfTheirs)
{
    MountPointSwapper swapper(evilPackage);
    ExpectOursAlone(RunUpdater());
}

TEST_F(UpdaterVolumesAttack, TheirMarkLinkedToARootFileLeavesTheFileAlone)
{
    ASSERT_EQ(::symlink(rootOnly.c_str(), (Base + ".attached").c_str()), 0);
    ASSERT_EQ(::lchown((Base + ".attached").c_str(), OtherUser, OtherUser), 0);
    ExpectOursAlone(RunUpdater());
}

TEST_F(UpdaterVolumesAttack, TheirNamedPipeAsTheLockFileHoldsNothingUp)
{
    ASSERT_EQ(::mkfifo((Base + ".lock").c_str(), 0666), 0);
    ASSERT_EQ(::chown((Base + ".lock").c_str(), OtherUser, OtherUser), 0);
    ExpectOursAlone(RunUpdater());
}
