// The real updater binary, run as its users run it (under a virtual X
// display) against a local resources server.
#include "tests/support/LoopbackServer.h"
#include "tests/support/ResourcesServer.h"
#include "tests/support/TempDir.h"
#include "tests/updater/UpdaterTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

namespace fs = std::filesystem;
using TestSupport::ResourcesServer;
using UpdaterTest::ProcessResult;

namespace
{

constexpr int TimeLimitMs = 20000;
const std::string Sku = "sample-product";
const std::string InstallFolder = std::string(TestSupport::DownloadFolderPath) + "/" + Sku;
const std::string Program = InstallFolder + "/sample";
const std::string Installer = std::string(TestSupport::DownloadFolderPath) + "/" + Sku + "-1.2.0.zip";

// A point on the left part of "Quit" (clear of its text), in the window's
// coordinates: the 1-pixel border, the 46-pixel title bar, then the panel's
// button at (320, 65, 110, 30).
const std::string QuitX = "329";
const std::string QuitY = "127";

const char* const UsageLine = "Usage: updater --product-sku SKU [--server URL] [--affinity AFFINITY] "
                              "[-- RELAUNCH_ARG [RELAUNCH_ARG ...]]";
const char* const ExampleLine = "Example: updater --product-sku myproduct --affinity staging -- "
                                "\"/Application/Tolmera/My Product.app\" myarg1 myarg2";

std::vector<std::string> Updater(const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv = {UPDATER_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

ResourcesServer::Options SampleProduct(std::size_t padding = 0)
{
    ResourcesServer::Options options;
    options.sku = Sku;
    options.installer = ResourcesServer::SampleInstaller(SAMPLE_PROGRAM_PATH, Sku, "sample", padding);
    return options;
}

std::string Describe(const ProcessResult& r)
{
    return "status " + std::to_string(r.status) + (r.timedOut ? " (timed out)" : "") + "\nstdout: " + r.out +
           "\nstderr: " + r.err;
}

// An address where nothing listens: a port that was just free.
std::string UnreachableServer()
{
    return "http://127.0.0.1:" + std::to_string(TestSupport::ClosedPort());
}

class UpdaterEndToEnd : public ::testing::Test
{
protected:
    // What the relaunched sample program received, one argument a line.
    std::map<std::string, std::string> RelaunchEnv() const { return {{"SAMPLE_PROGRAM_OUT", relaunchOut}}; }
    bool Relaunched() const { return fs::exists(relaunchOut); }

    UpdaterTest::DownloadFolderGuard folder;
    TestSupport::TempDir dir;
    const std::string relaunchOut = dir / "relaunched-argv.txt";
};

TEST(UpdaterCommandLine, RefusedCommandLinesPrintTheUsageAndEndWithStatus1)
{
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--product-sku"},
        {"--product-sku", ""},
        {"--product-sku", "abc", "--server"},
        {"--server", "http://127.0.0.1:1", "--", "--product-sku", "abc"},
    };
    for (const auto& arguments : cases)
    {
        SCOPED_TRACE(testing::PrintToString(arguments));
        // No display: a refused command line never gets as far as a window.
        const ProcessResult r = UpdaterTest::Run(Updater(arguments), TimeLimitMs, {}, {"DISPLAY"});
        EXPECT_EQ(r.status, 1) << Describe(r);
        EXPECT_EQ(r.out, std::string(UsageLine) + "\n" + ExampleLine + "\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST(UpdaterCommandLine, WithoutADisplayItSaysSoAndEndsWithStatus1)
{
    const ProcessResult r = UpdaterTest::Run(Updater({"--product-sku", "abc", "--server", UnreachableServer()}),
                                             TimeLimitMs, {}, {"DISPLAY"});
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_NE(r.err.find("cannot open the X display"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(UpdaterEndToEnd, StartFailuresEndWithStatus1)
{
    ResourcesServer::Options other = SampleProduct();
    other.answer = ResourcesServer::Answer::OtherProduct;
    ResourcesServer otherServer(other);
    ResourcesServer::Options notJson = SampleProduct();
    notJson.answer = ResourcesServer::Answer::NotJson;
    ResourcesServer notJsonServer(notJson);

    const std::pair<const char*, std::string> cases[] = {
        {"server cannot be reached", UnreachableServer()},
        {"server lacks the product", otherServer.BaseUrl()},
        {"answer is not JSON", notJsonServer.BaseUrl()},
    };
    for (const auto& [name, server] : cases)
    {
        SCOPED_TRACE(name);
        const ProcessResult r = UpdaterTest::RunUnderXvfb(
            Updater({"--product-sku", Sku, "--server", server, "--", Program}), TimeLimitMs, RelaunchEnv());
        EXPECT_EQ(r.status, 1) << Describe(r);
        EXPECT_FALSE(Relaunched());
        EXPECT_FALSE(fs::exists(Installer));
    }
    EXPECT_EQ(otherServer.ResourcesRequests().size(), 1u);
    EXPECT_EQ(notJsonServer.ResourcesRequests().size(), 1u);
}

TEST_F(UpdaterEndToEnd, TheAffinityHeaderIsSentExactlyWhenGiven)
{
    // A server without the product ends the run after its one request.
    ResourcesServer::Options options = SampleProduct();
    options.answer = ResourcesServer::Answer::OtherProduct;
    ResourcesServer server(options);

    const ProcessResult plain =
        UpdaterTest::RunUnderXvfb(Updater({"--product-sku", Sku, "--server", server.BaseUrl()}), TimeLimitMs);
    const ProcessResult withAffinity = UpdaterTest::RunUnderXvfb(
        Updater({"--product-sku", Sku, "--server", server.BaseUrl(), "--affinity", "staging"}), TimeLimitMs);
    ASSERT_EQ(plain.status, 1) << Describe(plain);
    ASSERT_EQ(withAffinity.status, 1) << Describe(withAffinity);

    const auto requests = server.ResourcesRequests();
    ASSERT_EQ(requests.size(), 2u);
    std::set<std::string> plainNames;
    for (const auto& [name, value] : requests[0].headers)
    {
        plainNames.insert(name);
        EXPECT_NE(value, "staging");
    }
    std::vector<std::pair<std::string, std::string>> extra;
    for (const auto& header : requests[1].headers)
        if (!plainNames.count(header.first))
            extra.push_back(header);
    ASSERT_EQ(extra.size(), 1u);
    EXPECT_EQ(extra[0].first.size(), 12u) << extra[0].first;
    EXPECT_EQ(extra[0].second, "staging");
    EXPECT_EQ(requests[1].headers.size(), requests[0].headers.size() + 1);
}

TEST_F(UpdaterEndToEnd, AZipIsInstalledAndTheProductRelaunchedWithItsQuotedArguments)
{
    ResourcesServer server(SampleProduct());
    const ProcessResult r = UpdaterTest::RunUnderXvfb(
        Updater({"--product-sku", Sku, "--server", server.BaseUrl(), "--", Program, "--opened-by-updater",
                 "two words", "\"already quoted\""}),
        TimeLimitMs, RelaunchEnv());

    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_TRUE(fs::is_regular_file(Program));
    EXPECT_NE(fs::status(Program).permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_TRUE(fs::is_regular_file(InstallFolder + "/README.txt"));
    EXPECT_FALSE(fs::exists(Installer));
    EXPECT_FALSE(fs::exists(Installer + ".confirm"));
    // Every argument, the program path included, arrives with the quotes
    // the updater added; only the path given to execv loses them.
    EXPECT_EQ(UpdaterTest::Lines(TestSupport::ReadFile(relaunchOut)),
              (std::vector<std::string>{"\"" + Program + "\"", "\"--opened-by-updater\"", "\"two words\"",
                                        "\"already quoted\""}));
    EXPECT_NE(r.out.find("Sample product started with 4 argument(s):"), std::string::npos) << r.out;
}

TEST_F(UpdaterEndToEnd, WithoutRelaunchArgumentsACompletedInstallEndsWithStatus0)
{
    ResourcesServer server(SampleProduct());
    const ProcessResult r = UpdaterTest::RunUnderXvfb(
        Updater({"--product-sku", Sku, "--server", server.BaseUrl(), "--"}), TimeLimitMs, RelaunchEnv());
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_TRUE(fs::is_regular_file(Program));
    EXPECT_FALSE(fs::exists(Installer));
    EXPECT_FALSE(Relaunched());
}

TEST_F(UpdaterEndToEnd, AnInterruptedDownloadIsResumedAndInstalled)
{
    ResourcesServer::Options options = SampleProduct(200000);
    const std::int64_t size = static_cast<std::int64_t>(options.installer.size());
    // Every answer breaks off after 60% of the file; a resumed one (which
    // fetches the last 32 KiB again) reaches the end.
    options.cutAfter = size * 6 / 10;
    ResourcesServer server(options);

    const ProcessResult r = UpdaterTest::RunUnderXvfb(
        Updater({"--product-sku", Sku, "--server", server.BaseUrl(), "--", Program}), TimeLimitMs, RelaunchEnv());

    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_TRUE(Relaunched());
    EXPECT_TRUE(fs::is_regular_file(InstallFolder + "/filler.bin"));
    // A broken connection may lose bytes in flight, so the resume may take
    // another attempt; each resume asks for the rest with "Range".
    const auto downloads = server.InstallerRequests();
    ASSERT_GE(downloads.size(), 2u);
    ASSERT_LE(downloads.size(), 6u);
    EXPECT_FALSE(downloads[0].HasHeader("Range"));
    for (std::size_t i = 1; i < downloads.size(); ++i)
        EXPECT_EQ(downloads[i].Header("Range").rfind("bytes=", 0), 0u) << downloads[i].Header("Range");
}

TEST_F(UpdaterEndToEnd, SixInterruptionsEndTheUpdateWithStatus0AndNoRelaunch)
{
    ResourcesServer::Options options = SampleProduct(400000);
    // Every answer breaks off long before the end.
    options.cutAfter = 40000;
    ResourcesServer server(options);

    const ProcessResult r = UpdaterTest::RunUnderXvfb(
        Updater({"--product-sku", Sku, "--server", server.BaseUrl(), "--", Program}), TimeLimitMs, RelaunchEnv());

    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_FALSE(Relaunched());
    EXPECT_FALSE(fs::exists(Program));
    // The first attempt and five retries.
    EXPECT_EQ(server.InstallerRequests().size(), 6u);
}

TEST_F(UpdaterEndToEnd, AFailedInstallWaitsForQuitWhichEndsWithStatus0)
{
    ResourcesServer::Options options = SampleProduct();
    options.installer = ResourcesServer::BrokenInstaller();
    ResourcesServer server(options);

    // The click only lands once the window shows the dark "Quit" button
    // (which replaces the bar after a failed install) at its place, so the
    // updater must still be running with the buttons up.
    const std::string script = dir.Write("failed-install.sh",
                                         std::string("\"$1\" --product-sku \"$2\" --server \"$3\" -- \"$4\" &\n"
                                         "pid=$!\n") +
                                         "\"$5\" 'Auto Update' " + QuitX + " " + QuitY + " 47464d 15000\n"
                                         "echo \"click=$?\"\n"
                                         "wait $pid\n");
    const ProcessResult r = UpdaterTest::RunUnderXvfb(
        {"sh", script, UPDATER_PATH, Sku, server.BaseUrl(), Program, X_CLICK_PATH}, TimeLimitMs, RelaunchEnv());

    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_NE(r.out.find("click=0"), std::string::npos) << Describe(r);
    EXPECT_FALSE(Relaunched());
    EXPECT_FALSE(fs::exists("/tmp/outside-the-destination.txt"));
}

} // namespace
