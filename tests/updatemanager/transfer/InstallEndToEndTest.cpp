/*
 * Runs whole installs through the install thread and the privileged helper inside a sandbox, for a
 * disk image built as a tar archive holding a package and for a zip. RunThroughInstallThread marks
 * an Installer in progress, pushes it to the InstallThread singleton and polls PopFinished until
 * that same record comes back or ten seconds pass. The other tests call RunPrivileged directly and
 * compare the helper's pid file before and after, to tell whether a call kept the running helper
 * or registered it again. The fixture destroys the singleton when each test ends.
 */
#include "updatemanager/src/transfer/InstallThread.h"
#include "updatemanager/src/transfer/Installer.h"
#include "updatemanager/src/transfer/PrivilegedHelper.h"

#include "platform/HelperRegistration.h"
#include "platform/Process.h"
#include "platform/ServicePaths.h"
#include "platform/UnixSocket.h"
#include "tests/support/HelperFixture.h"
#include "tests/support/PackageBuilder.h"
#include "tests/support/ZipBuilder.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <chrono>
#include <sys/stat.h>
#include <thread>

namespace fs = boost::filesystem;
using namespace Tolmera::UpdateManager;
using TestSupport::ReadFile;
using Clock = std::chrono::steady_clock;

namespace
{

class InstallEndToEndTest : public TestSupport::SandboxTest
{
protected:
    // Destroying the singleton here means the next test's first Instance call starts a new worker
    // instead of reusing this one.
    ~InstallEndToEndTest() override { CSingleton<InstallThread>::Destroy(); }

    // Push through the install thread as the update tick does; wait for it.
    void RunThroughInstallThread(Installer& installer)
    {
        // The worker acts on a record according to its state; a record left in another state comes
        // back unchanged. So the state is set before the push, as the update tick does.
        installer.SetState(ProductState::InstallInProgress);
        InstallThread::PushRequest(&installer);
        // Polls every 5 ms for at most ten seconds, so a hung install fails the test through
        // ADD_FAILURE instead of blocking it.
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline)
        {
            if (Installer* done = CSingleton<InstallThread>::Instance()->PopFinished())
            {
                // Only one record was pushed, so the first finished one must be this one.
                EXPECT_EQ(done, &installer);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << "install did not finish";
    }

    // The helper writes its process id here. A different value after a call means a new helper
    // process was started.
    std::string HelperPid() const { return ReadFile(sandbox.HelperDir() + "/com.Tolmera.InstallHelper.pid"); }
};

} // namespace

TEST_F(InstallEndToEndTest, DiskImageWithPackageIsInstalledSilentlyThroughTheHelper)
{
    // The package: files relative to the target volume.
    sandbox.Dir().Write("pkg/opt/Tolmera/Product/bin/product", "#!/bin/sh\necho v2\n");
    ::chmod((sandbox / "pkg/opt/Tolmera/Product/bin/product").c_str(), 0755);
    sandbox.Dir().Write("pkg/opt/Tolmera/Product/VERSION", "2.0\n");
    fs::create_directories(sandbox / "image");
    // The package is built from the pkg folder, so its paths are relative to the install root,
    // which the checks below read.
    ASSERT_TRUE(TestSupport::MakePackage(sandbox / "pkg", sandbox / "image/Product Installer.pkg"));
    sandbox.Dir().Write("image/Read Me.txt", "read me");
    fs::create_directories(sandbox / "downloads");
    const std::string dmg = sandbox / "downloads/Product 2.0.dmg";
    // The image folder, holding the package and a text file, is packed as a tar archive named
    // .dmg, the kind the installer mounts.
    ASSERT_TRUE(TestSupport::MakeTar(sandbox / "image", dmg));
    ASSERT_FALSE(fs::exists(sandbox.HelperDir())); // not blessed yet

    Installer installer;
    // Starts in Error with 1.0 installed and 2.0 offered. WriteConfirmFile then marks the download
    // as complete, so ComputeState finds InstallerAvailable.
    installer.Init({"PRODUCT", "soft"}, "http://127.0.0.1/Product.dmg", dmg, "", ProductState::Error, "1.0", "2.0");
    installer.WriteConfirmFile("", "");
    installer.ComputeState("1.0", "2.0");
    ASSERT_EQ(installer.GetState(), ProductState::InstallerAvailable);
    // A silent install hands the package found on the image to the privileged helper, so it needs
    // no user.
    installer.SetSilent(true);
    RunThroughInstallThread(installer);

    EXPECT_EQ(installer.GetState(), ProductState::InstallComplete);
    EXPECT_EQ(ReadFile(sandbox.InstallRoot() + "/opt/Tolmera/Product/VERSION"), "2.0\n");
    struct stat st = {};
    ASSERT_EQ(::stat((sandbox.InstallRoot() + "/opt/Tolmera/Product/bin/product").c_str(), &st), 0);
    // The executable bit set before packing survives the package and the install.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // The mount point was removed after the install.
    EXPECT_FALSE(fs::exists(sandbox.VolumesDir() + "/updatemanager"));
    // The first privileged call registered the helper in a folder that did not exist before.
    EXPECT_TRUE(fs::exists(sandbox.HelperDir() + "/com.Tolmera.InstallHelper"));
    EXPECT_TRUE(fs::exists(dmg)); // deleting it is the manager's job
}

TEST_F(InstallEndToEndTest, ZipIsInstalledThroughTheInstallThread)
{
    fs::create_directories(sandbox / "downloads");
    const std::string zip = sandbox / "downloads/Product.zip";
    ASSERT_TRUE(TestSupport::ZipBuilder()
                    .Folder("Product.app")
                    .File("Product.app/run", "#!/bin/sh\necho run\n", 0755)
                    .File("Product.app/data.json", "{\"version\": \"2.0\"}")
                    .Write(zip));
    Installer installer;
    installer.Init({"PRODUCT", "soft"}, "http://127.0.0.1/Product.zip", zip, "", ProductState::Error, "1.0", "2.0");
    // Without a destination the entries would go beside the archive, into downloads.
    installer.SetZipDestination(sandbox / "Applications");
    installer.SetSilent(true);
    RunThroughInstallThread(installer);

    EXPECT_EQ(installer.GetState(), ProductState::InstallComplete);
    EXPECT_EQ(ReadFile(sandbox / "Applications/Product.app/data.json"), "{\"version\": \"2.0\"}");
    struct stat st = {};
    ASSERT_EQ(::stat((sandbox / "Applications/Product.app/run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(InstallEndToEndTest, RunPrivilegedBlessesOnceAndAcceptsOnlyOk)
{
    const std::string marker = sandbox / "as-root";
    // The marker receives the output of id -u, so "0" shows that the command ran as root.
    EXPECT_TRUE(RunPrivileged("id -u > '" + marker + "'"));
    EXPECT_EQ(ReadFile(marker), "0\n");
    std::string pid = HelperPid();
    ASSERT_FALSE(pid.empty());

    // A current helper: one version request, no new blessing, two pauses.
    // A version reply later than the client's 30 ms gets the helper
    // registered again, as the design wants it; on a loaded machine that can
    // happen to any one call, so calls are made until one kept the helper,
    // a few at most.
    const int maxCalls = 10;
    bool kept = false;
    for (int call = 0; call < maxCalls && !kept; ++call)
    {
        const auto start = Clock::now();
        // A command that exits with 7 is reported as false: only an OK reply counts.
        EXPECT_FALSE(RunPrivileged("exit 7"));
        const auto took = Clock::now() - start;
        // Every call must take at least 200 ms, even when the helper is kept.
        EXPECT_GE(took, std::chrono::milliseconds(200));
        const std::string now = HelperPid();
        kept = now == pid;
        if (kept)
        {
            EXPECT_LT(took, std::chrono::milliseconds(1500));
        }
        // The next call is compared with the helper this call left, whether kept or new.
        pid = now;
    }
    EXPECT_TRUE(kept) << "the current helper was registered again by each of " << maxCalls << " calls";
}

TEST_F(InstallEndToEndTest, OutdatedHelperIsBlessedAgain)
{
    ASSERT_TRUE(RunPrivileged("true"));
    const std::string label = "com.Tolmera.InstallHelper";
    const std::string helper = sandbox.HelperDir() + "/" + label;
    const std::string pidFile = helper + ".pid";

    // An older helper is installed and running.
    ASSERT_TRUE(Tolmera::Platform::StopHelper(label));
    // An Info.plist naming 0.9.0 is written for the helper started below, which is older than the
    // 1.0.3 found after the call.
    sandbox.Dir().Write("libexec/InstallHelper-Info.plist",
                        "<plist><dict><key>CFBundleVersion</key><string>0.9.0</string></dict></plist>");
    // Starts the helper by hand as a detached process that serves uid 0 and writes the same pid
    // file.
    ASSERT_GT(Tolmera::Platform::StartDetached({helper, "--label", label, "--allowed-uid", "0", "--pid-file", pidFile}),
              0);
    const std::string socket = Tolmera::Platform::ServiceSocketPath(label, true);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    // Waits up to five seconds for the old helper's socket to accept a connection, so the call
    // below reaches that helper.
    while (!Tolmera::Platform::ConnectUnixSocket(socket).Valid() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string oldPid = HelperPid();

    EXPECT_TRUE(RunPrivileged("true"));
    // A new pid and the 1.0.3 plist in the helper folder show that the helper was registered
    // again.
    EXPECT_NE(HelperPid(), oldPid);
    EXPECT_NE(ReadFile(sandbox.HelperDir() + "/InstallHelper-Info.plist").find("1.0.3"), std::string::npos);
}
