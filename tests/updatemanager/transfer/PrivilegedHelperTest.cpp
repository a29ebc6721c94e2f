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

#include <algorithm>
#include <chrono>
#include <mutex>
#include <ostream>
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
// answers every "run " request with the reply it is given, and keeps the
// requests it answered.
class ScriptedHelper
{
public:
    explicit ScriptedHelper(const std::string& runReply)
        : _service(InstallHelperLabel, true,
                   [this, runReply, version = BundleHelperVersion()](const Message& request, uid_t) {
                       std::string text;
                       request.GetData("message", text);
                       {
                           const std::lock_guard<std::mutex> lock(_mutex);
                           _requests.push_back(text);
                       }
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

    /// The texts of the requests answered so far, in their order.
    std::vector<std::string> Requests() const
    {
        const std::lock_guard<std::mutex> lock(_mutex);
        return _requests;
    }

private:
    mutable std::mutex _mutex;
    std::vector<std::string> _requests;
    MessageService _service;
    std::thread _thread;
};

// What one RunPrivileged against a scripted helper came to.
struct Outcome
{
    bool result = false;               ///< what RunPrivileged returned
    bool registered = false;           ///< it registered a helper of its own
    std::vector<std::string> requests; ///< what the scripted helper answered

    /// Whether the client took the scripted helper for current: it
    /// registered none, and the scripted helper answered the run.
    bool TakenForCurrent(const std::string& command) const
    {
        return !registered && std::count(requests.begin(), requests.end(), "run " + command) == 1;
    }
};

std::ostream& operator<<(std::ostream& out, const Outcome& o)
{
    out << (o.result ? "true" : "false") << (o.registered ? ", registered a helper" : "") << ", the helper answered";
    for (const std::string& request : o.requests)
        out << " \"" << request << "\"";
    return out;
}

class PrivilegedHelperTest : public TestSupport::SandboxTest
{
protected:
    bool Blessed() const { return fs::exists(sandbox.HelperDir() + "/" + InstallHelperLabel); }

    // RunPrivileged(command) against a scripted helper; a helper it
    // registered is stopped and removed again.
    Outcome RunAgainstScriptedHelper(const std::string& runReply, const std::string& command)
    {
        Outcome o;
        {
            ScriptedHelper helper(runReply);
            o.result = RunPrivileged(command);
            o.requests = helper.Requests();
        }
        o.registered = Blessed();
        if (o.registered)
        {
            // The registered helper was started beside the scripted one:
            // wait for its pid file, or the stop finds nothing and the
            // helper outlives the test.
            const std::string pidFile = sandbox.HelperDir() + "/" + InstallHelperLabel + ".pid";
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!fs::exists(pidFile) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            Tolmera::Platform::StopHelper(InstallHelperLabel);
            fs::remove_all(sandbox.HelperDir());
        }
        return o;
    }

    // The client waits 30 ms for the version (5 tries) and registers a
    // helper that answers later, as the design wants it; on a loaded
    // machine that can happen to any one run. So a case that needs the
    // scripted helper taken for current is run again until it was, a few
    // times at most: a client that never takes it fails the case.
    Outcome RunUntilTakenForCurrent(const std::string& runReply, const std::string& command)
    {
        Outcome o;
        for (int run = 0; run < MaxRuns; ++run)
        {
            o = RunAgainstScriptedHelper(runReply, command);
            if (o.TakenForCurrent(command))
                break;
        }
        return o;
    }

    static constexpr int MaxRuns = 10;
};

// What the client asks: the version (again after each reply that did not
// come in time, 5 tries at most), then the command once, of the helper it
// then takes for current or registers.
void ExpectVersionsThenCommand(const Outcome& o, const std::string& command)
{
    const auto versions = std::count(o.requests.begin(), o.requests.end(), "GETVERSION");
    EXPECT_LE(versions, 5) << o;
    const auto others = o.requests.size() - static_cast<std::size_t>(versions);
    EXPECT_LE(others, 1u) << o;
    if (others == 1)
    {
        EXPECT_EQ(o.requests.back(), "run " + command) << o;
    }
    if (o.TakenForCurrent(command))
    {
        EXPECT_GE(versions, 1) << o;
    }
}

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
        SCOPED_TRACE(testing::Message() << "reply \"" << c.reply << "\"");
        const Outcome o = RunUntilTakenForCurrent(c.reply, "true");
        ASSERT_TRUE(o.TakenForCurrent("true"))
            << "a current helper was registered again in " << MaxRuns << " runs; the last: " << o;
        ExpectVersionsThenCommand(o, "true");
        EXPECT_EQ(o.result, c.success) << o;
    }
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
        SCOPED_TRACE(testing::Message() << c.bytes << " bytes");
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

        if (c.blessed)
        {
            // Registered whatever the version reply: no run needs it in time.
            const Outcome o = RunAgainstScriptedHelper("ok", "true");
            EXPECT_TRUE(o.registered) << o;
            ExpectVersionsThenCommand(o, "true");
            EXPECT_TRUE(o.result) << o;
        }
        else
        {
            const Outcome o = RunUntilTakenForCurrent("ok", "true");
            EXPECT_TRUE(o.TakenForCurrent("true")) << "registered in each of " << MaxRuns << " runs; the last: " << o;
            ExpectVersionsThenCommand(o, "true");
            EXPECT_TRUE(o.result) << o;
        }
        fs::remove_all(resources);
    }
}

TEST_F(PrivilegedHelperTest, AFloodOfConnectionsDoesNotGetTheHelperRegisteredAgain)
{
#ifdef __SANITIZE_THREAD__
    // Slowed ten times over, the helper's 30 ms reply is no longer the design's.
    GTEST_SKIP() << "the version check's 30 ms are not kept under ThreadSanitizer";
#endif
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
