// The real updater, run as root, installing a disk image while another
// local user (uid 65534) attacks the folder of the mount points: that user
// made /tmp/Tolmera/Volumes while /tmp/Tolmera was still open to all.
#include "basictools/CopyFile.h"
#include "platform/HelperRegistration.h"
#include "platform/Process.h"
#include "platform/ServicePaths.h"
#include "platform/UnixSocket.h"
#include "tests/support/HelperFixture.h"
#include "tests/support/NestedFolders.h"
#include "tests/support/PackageBuilder.h"
#include "tests/support/ResourcesServer.h"
#include "tests/support/SampleProduct.h"
#include "tests/support/TempDir.h"
#include "tests/support/UpdaterTestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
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

namespace
{

// The updater run as an ordinary user, the one the install helper was
// registered for, as it runs on a desktop.
constexpr uid_t OrdinaryUser = 4242;
const char* const HelperLabel = "com.Tolmera.InstallHelper";

std::uintmax_t BytesIn(const std::string& folder)
{
    std::uintmax_t bytes = 0;
    boost::system::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (fs::is_regular_file(it->symlink_status()))
            bytes += fs::file_size(it->path(), ec);
    return bytes;
}

class UpdaterAsOrdinaryUser : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to run the updater as an ordinary user";
        if (::system("command -v setpriv >/dev/null") != 0)
            GTEST_SKIP() << "needs setpriv (util-linux) to run the updater as an ordinary user";
        ::unsetenv("TOLMERA_VOLUMES_DIR");

        ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
        fs::create_directories(home);
        ASSERT_EQ(::chown(home.c_str(), OrdinaryUser, OrdinaryUser), 0);

        // The helper answers root and the user it was registered for.
        std::string error;
        ASSERT_TRUE(TestSupport::BlessInstallHelper(error)) << error;
        ASSERT_TRUE(Tolmera::Platform::StopHelper(HelperLabel));
        const std::string helper = sandbox.HelperDir() + "/" + HelperLabel;
        ASSERT_GT(Tolmera::Platform::StartDetached({helper, "--label", HelperLabel, "--allowed-uid",
                                                    std::to_string(OrdinaryUser), "--pid-file", helper + ".pid"}),
                  0);
        const std::string socket = Tolmera::Platform::ServiceSocketPath(HelperLabel, true);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!Tolmera::Platform::ConnectUnixSocket(socket).Valid() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    // The folder an image is made of, holding the product's package; the
    // image's own content goes beside it.
    std::string ImageWithThePackage()
    {
        sandbox.Dir().Write("ours/opt/sample-product/.keep", "");
        Tolmera::CopyFile(SAMPLE_PROGRAM_PATH, sandbox / "ours/opt/sample-product/sample");
        ::chmod((sandbox / "ours/opt/sample-product/sample").c_str(), 0755);
        const std::string content = sandbox / "image";
        fs::create_directories(content);
        EXPECT_TRUE(TestSupport::MakePackage(sandbox / "ours", content + "/Setup.pkg"));
        return content;
    }

    // An image of 20 MB whose folders are read-only to their owner (0555),
    // one of them not even to be entered (0000).
    void ReadOnlyImage()
    {
        const std::string content = ImageWithThePackage();
        std::string payload(20 * 1000 * 1000, '\0');
        std::mt19937 random(22);
        for (auto& byte : payload)
            byte = static_cast<char>(random());
        sandbox.Dir().Write("image/Resources/payload.bin", payload);
        sandbox.Dir().Write("image/Resources/Locked/file", "x");
        ::chmod((content + "/Resources/Locked").c_str(), 0);
        ::chmod((content + "/Resources").c_str(), 0555);
        ASSERT_TRUE(TestSupport::MakeTar(content, sandbox / "Product.dmg"));
    }

    // The product's package beside folders nested 300 levels deep: deeper
    // than a removal holding a descriptor per level may go.
    void DeepImage()
    {
        const std::string content = ImageWithThePackage();
        ASSERT_TRUE(TestSupport::MakeNestedFolders(content + "/Resources", 300));
        ASSERT_TRUE(TestSupport::MakeTar(content, sandbox / "Product.dmg"));
    }

    // What the folder of the mount points holds (nothing when it is missing).
    static std::vector<std::string> VolumesContent()
    {
        std::vector<std::string> names;
        boost::system::error_code ec;
        for (fs::directory_iterator it(Volumes, ec), end; !ec && it != end; it.increment(ec))
            names.push_back(it->path().filename().string());
        return names;
    }

    // One update from the image: it installs the product and relaunches it.
    void UpdateOnce()
    {
        fs::remove_all(sandbox.InstallRoot() + "/opt");
        fs::remove(relaunchOut);
        const UpdaterTest::ProcessResult r = RunUpdater();
        EXPECT_EQ(r.status, 0) << Describe(r);
        EXPECT_TRUE(fs::is_regular_file(sandbox.InstallRoot() + "/opt/sample-product/sample")) << Describe(r);
        EXPECT_TRUE(fs::exists(relaunchOut)) << Describe(r);
    }

    UpdaterTest::ProcessResult RunUpdater()
    {
        ResourcesServer::Options options;
        options.sku = UpdaterTest::SampleSku;
        options.installerName = "sample-product-1.2.0.dmg";
        options.installer = ReadFile(sandbox / "Product.dmg");
        ResourcesServer server(options);
        const std::string user = std::to_string(OrdinaryUser);
        return UpdaterTest::Run({"setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups", "xvfb-run", "-a",
                                 "-s", "-screen 0 1024x768x24", UPDATER_PATH, "--product-sku", options.sku, "--server",
                                 server.BaseUrl(), "--", sandbox.InstallRoot() + "/opt/sample-product/sample", "again"},
                                60000, {{"SAMPLE_PROGRAM_OUT", relaunchOut}, {"HOME", home}});
    }

    TestSupport::DownloadFolderGuard folder;
    TestSupport::PlatformSandbox sandbox;
    TestSupport::TempDir dir;
    const std::string home = dir / "home";
    const std::string relaunchOut = home + "/relaunched-argv.txt";
};

} // namespace

TEST_F(UpdaterAsOrdinaryUser, ThreeUpdatesFromAnImageWithReadOnlyFoldersLeaveTheVolumesFolderEmpty)
{
    ReadOnlyImage();
    for (int update = 1; update <= 3; ++update)
    {
        SCOPED_TRACE("update " + std::to_string(update));
        UpdateOnce();
        // As it began: the folder of the mount points holds nothing.
        const std::vector<std::string> left = VolumesContent();
        const std::uintmax_t bytes = fs::exists(Volumes) ? BytesIn(Volumes) : 0;
        RecordProperty("volumes_bytes_after_update_" + std::to_string(update), std::to_string(bytes));
        EXPECT_EQ(left, std::vector<std::string>()) << bytes << " bytes left in " << Volumes;
    }
}

TEST_F(UpdaterAsOrdinaryUser, UpdatesFromAnImageNestedThreeHundredLevelsDeepLeaveTheVolumesFolderAsItWas)
{
    DeepImage();
    const std::vector<std::string> before = VolumesContent();
    // A mount point left behind would be passed over by the next update and
    // fail it again: the second update shows that none was.
    for (int update = 1; update <= 2; ++update)
    {
        SCOPED_TRACE("update " + std::to_string(update));
        UpdateOnce();
        EXPECT_EQ(VolumesContent(), before);
    }
}
