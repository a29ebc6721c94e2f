#include "updatemanager/src/transfer/PrivilegedHelper.h"

#include "basictools/CopyFile.h"
#include "basictools/PlistFile.h"
#include "platform/HelperRegistration.h"
#include "platform/MessageService.h"
#include "platform/ServicePaths.h"
#include "tests/support/HelperFixture.h"
#include "tests/support/ScopedEnv.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <chrono>
#include <thread>
#include <vector>

namespace fs = boost::filesystem;
using namespace Tolmera::UpdateManager;
using Tolmera::Platform::Message;
using Tolmera::Platform::MessageService;

namespace
{

const std::string HelperPlist = "InstallHelper-Info.plist";

// Stands in for the install helper on its privileged socket: a current
// helper (it answers "GETVERSION" with the bundle's helper version) that
// answers every "run " request with the reply it is given.
class ScriptedHelper
{
public:
    explicit ScriptedHelper(const std::string& runReply)
        : _service(InstallHelperLabel, true,
                   [runReply, version = BundleHelperVersion()](const Message& request, uid_t) {
                       std::string text;
                       request.GetData("message", text);
                       Message reply;
                       reply.SetData("message", text == "GETVERSION" ? version : runReply);
                       return std::optional<Message>(reply);
                   }),
          _thread([this] { _service.Run(); })
    {
    }
    ~ScriptedHelper()
    {
        _service.Stop();
        _thread.join();
    }

    static std::string BundleHelperVersion()
    {
        const Tolmera::PlistFile plist(TestSupport::PlatformSandbox::ResourcesDir() + "/" + HelperPlist);
        return Tolmera::GetBundleVersion(plist);
    }

private:
    MessageService _service;
    std::thread _thread;
};

class PrivilegedHelperTest : public TestSupport::SandboxTest
{
protected:
    bool Blessed() const { return fs::exists(sandbox.HelperDir() + "/" + InstallHelperLabel); }
};

} // namespace

TEST_F(PrivilegedHelperTest, OnlyExactlyOkIsSuccess)
{
    ASSERT_EQ(ScriptedHelper::BundleHelperVersion(), "1.0.3");
    const struct
    {
        const char* reply;
        bool success;
    } cases[] = {
        {"ok", true},      {"OK", false},  {"Ok", false}, {"ok\n", false},
        {"ok\r\n", false}, {" ok", false}, {"", false},   {"failed: exit status 1", false},
    };
    for (const auto& c : cases)
    {
        ScriptedHelper helper(c.reply);
        EXPECT_EQ(RunPrivileged("true"), c.success) << "reply \"" << c.reply << "\"";
    }
    EXPECT_FALSE(Blessed()); // the scripted helper was current every time
}

TEST_F(PrivilegedHelperTest, AResourcesPathBeyond256BytesCountsAsAnotherVersion)
{
    // The Info.plist path's length in bytes of UTF-8 ("é" takes two), the
    // terminating zero aside: 255 fits the 256-byte buffer, 256 does not.
    const struct
    {
        std::size_t bytes;
        bool blessed;
    } cases[] = {{255, false}, {256, true}};
    for (const auto& c : cases)
    {
        const std::size_t fixed = sandbox.Dir().Path().size() + 1 + 1 + HelperPlist.size();
        ASSERT_LT(fixed + 1, c.bytes);
        std::string folder;
        while (fixed + folder.size() + 2 <= c.bytes)
            folder += "\xc3\xa9"; // é
        if (fixed + folder.size() < c.bytes)
            folder += "x";
        const std::string resources = sandbox / folder;
        const std::string plist = resources + "/" + HelperPlist;
        ASSERT_EQ(plist.size(), c.bytes);
        fs::create_directories(resources);
        Tolmera::CopyFile(TestSupport::PlatformSandbox::ResourcesDir() + "/" + HelperPlist, plist);
        Tolmera::CopyFile(TestSupport::PlatformSandbox::ResourcesDir() + "/" + InstallHelperLabel,
                          resources + "/" + InstallHelperLabel);
        TestSupport::ScopedEnv env("TOLMERA_RESOURCES_DIR", resources.c_str());

        {
            ScriptedHelper helper("ok");
            EXPECT_TRUE(RunPrivileged("true")) << c.bytes << " bytes";
        }
        EXPECT_EQ(Blessed(), c.blessed) << c.bytes << " bytes";
        // A blessed helper was started beside the scripted one: wait for its
        // pid file, or the stop finds nothing and the helper outlives the test.
        const std::string pidFile = sandbox.HelperDir() + "/" + InstallHelperLabel + ".pid";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (c.blessed && !fs::exists(pidFile) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        Tolmera::Platform::StopHelper(InstallHelperLabel);
        fs::remove_all(resources);
        fs::remove_all(sandbox.HelperDir());
    }
}

TEST_F(PrivilegedHelperTest, AFloodOfConnectionsDoesNotGetTheHelperRegisteredAgain)
{
    const std::vector<int> cpus = TestSupport::UsableCpus();
    if (cpus.size() < 4)
        GTEST_SKIP() << "needs 4 CPUs to keep the flood off the helper's and the updater's: " << cpus.size()
                     << " usable here";
    ASSERT_TRUE(RunPrivileged("true")); // registers the helper: none runs yet
    const pid_t helper = TestSupport::InstallHelperPid();
    ASSERT_GT(helper, 0);
    ASSERT_TRUE(TestSupport::PinProcess(helper, cpus[0]));
    TestSupport::ThreadOnCpu updater(cpus[1]);

    // Another user connecting and closing without pause, on the other CPUs.
    TestSupport::ConnectionFlood flood(Tolmera::Platform::ServiceSocketPath(InstallHelperLabel, true), 65534, 32,
                                       std::vector<int>(cpus.begin() + 2, cpus.end()));
    ASSERT_TRUE(flood.Running());
    for (int i = 0; i < 5; ++i)
    {
        EXPECT_TRUE(RunPrivileged("true")) << "install " << i;
        EXPECT_EQ(TestSupport::InstallHelperPid(), helper) << "the helper was registered again at install " << i;
    }
}
