// The real updater, run as the ordinary user the install helper was
// registered for, installing a disk image through the helper while another
// local user (uid 65534) connects to the helper and closes again.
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
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = boost::filesystem;
using TestSupport::ReadFile;
using TestSupport::ResourcesServer;
using UpdaterTest::ProcessResult;

namespace
{

constexpr uid_t RegisteredUser = 60100;
constexpr uid_t OtherUser = 65534;

using TestSupport::ChurnCase;

std::string DescribeTimed(const ProcessResult& r)
{
    return UpdaterTest::Describe(r) + "\nafter " + std::to_string(r.elapsedMs) + " ms";
}

class UpdaterHelperChurn : public ::testing::TestWithParam<ChurnCase>
{
protected:
    void SetUp() override
    {
        if (!churn.Missing().empty())
            GTEST_SKIP() << churn.Missing();
        if (::system("command -v setpriv >/dev/null") != 0)
            GTEST_SKIP() << "needs setpriv (util-linux) to run the updater as an ordinary user";

        // The product's image: a package that installs the sample program.
        sandbox.Dir().Write("ours/opt/sample-product/.keep", "");
        Tolmera::CopyFile(SAMPLE_PROGRAM_PATH, sandbox / "ours/opt/sample-product/sample");
        ::chmod((sandbox / "ours/opt/sample-product/sample").c_str(), 0755);
        fs::create_directories(sandbox / "image");
        ASSERT_TRUE(TestSupport::MakePackage(sandbox / "ours", sandbox / "image/Setup.pkg"));
        ASSERT_TRUE(TestSupport::MakeTar(sandbox / "image", sandbox / "Product.dmg"));

        // What the user's updater writes: its mount points, its home, and
        // the relaunched program's report.
        ASSERT_EQ(::chown(sandbox.VolumesDir().c_str(), RegisteredUser, RegisteredUser), 0);
        ASSERT_EQ(::chmod(home.Path().c_str(), 0755), 0);
        ASSERT_EQ(::chown(home.Path().c_str(), RegisteredUser, RegisteredUser), 0);

        std::string error;
        ASSERT_TRUE(churn.Start(error)) << error;
    }

    // The updater as the registered user, under its own virtual display.
    ProcessResult RunUpdaterAsTheUser()
    {
        ResourcesServer::Options options;
        options.sku = UpdaterTest::SampleSku;
        options.installerName = "sample-product-1.2.0.dmg";
        options.installer = ReadFile(sandbox / "Product.dmg");
        ResourcesServer server(options);
        const std::string user = std::to_string(RegisteredUser);
        return UpdaterTest::Run({"setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups", "xvfb-run", "-a",
                                 "-s", "-screen 0 1024x768x24", UPDATER_PATH, "--product-sku", options.sku, "--server",
                                 server.BaseUrl(), "--", Program(), "again"},
                                30000, {{"HOME", home.Path()}, {"SAMPLE_PROGRAM_OUT", relaunchOut}});
    }

    std::string Program() const { return sandbox.InstallRoot() + "/opt/sample-product/sample"; }

    UpdaterTest::DownloadFolderGuard folder;
    TestSupport::PlatformSandbox sandbox;
    TestSupport::TempDir home;
    const std::string relaunchOut = home / "relaunched-argv.txt";
    TestSupport::HelperChurn churn{{RegisteredUser, OtherUser, GetParam().perSecond}};
};

} // namespace

TEST_P(UpdaterHelperChurn, TheRegisteredUserInstallsADiskImageThroughTheHelper)
{
    const std::string pidFile = sandbox.HelperDir() + "/com.Tolmera.InstallHelper.pid";
    const std::string helperPid = ReadFile(pidFile);
    const unsigned long floodBefore = churn.Flood().Connections();

    const ProcessResult r = RunUpdaterAsTheUser();

    EXPECT_FALSE(r.timedOut) << DescribeTimed(r);
    EXPECT_EQ(r.status, 0) << DescribeTimed(r);
    // Installed by the helper, as root, and the product relaunched from there.
    struct stat st = {};
    ASSERT_EQ(::stat(Program().c_str(), &st), 0) << "the package was not installed\n" << DescribeTimed(r);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(UpdaterTest::Lines(ReadFile(relaunchOut)),
              (std::vector<std::string>{"\"" + Program() + "\"", "\"again\""}))
        << DescribeTimed(r);
    // No registration: the helper that was running still is, and no other.
    EXPECT_EQ(ReadFile(pidFile), helperPid);
    EXPECT_EQ(::kill(churn.Helper(), 0), 0) << "the registered helper no longer runs";
    // The churn went on all along.
    EXPECT_GT(churn.Flood().Connections() - floodBefore, 100ul);
}

INSTANTIATE_TEST_SUITE_P(Churn, UpdaterHelperChurn, ::testing::Values(ChurnCase{0}, ChurnCase{300}),
                         TestSupport::ChurnCaseName);
