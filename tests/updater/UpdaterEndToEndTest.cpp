// The real updater binary, run as its users run it (under a virtual X
// display) against a local resources server.
#include "tests/support/LoopbackServer.h"
#include "tests/support/ResourcesServer.h"
#include "tests/support/SampleProduct.h"
#include "tests/support/TempDir.h"
#include "tests/support/UpdaterTestSupport.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using TestSupport::LoopbackServer;
using TestSupport::ResourcesServer;
using UpdaterTest::ProcessResult;

namespace
{

constexpr int TimeLimitMs = 20000;
const std::string& Sku = UpdaterTest::SampleSku;
const std::string& InstallFolder = UpdaterTest::SampleInstallFolder;
const std::string& Program = UpdaterTest::SampleProgram;
const std::string& Installer = UpdaterTest::SampleInstallerPath;

// A point on the left part of "Quit" (clear of its text), in the window's
// coordinates: the 1-pixel border, the 46-pixel title bar, then the panel's
// button at (320, 65, 110, 30).
const std::string QuitX = "329";
const std::string QuitY = "127";

// The middle of the close button's black cross, in the window's
// coordinates: the button is 41 x 46 pixels at the right end of the title
// bar, 10 pixels from its edge (1 + 500 - 41 - 10 = 450).
const std::string CloseX = "470";
const std::string CloseY = "24";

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
    return UpdaterTest::SampleProduct(SAMPLE_PROGRAM_PATH, padding);
}

using UpdaterTest::Describe;

// What the updater wrote to stderr, without the lines JUCE's Debug build adds
// by itself: its version banner, and the leak and assertion reports of an
// exit() that leaves its application and message manager alive.
std::string WithoutJuceDebugLines(const std::string& err)
{
    static const std::regex JuceLine(
        "^(JUCE v[0-9.]+|\\*\\*\\* Leaked objects detected: .*|JUCE Assertion failure in .*)$");
    std::istringstream lines(err);
    std::string kept;
    for (std::string line; std::getline(lines, line);)
        if (!std::regex_match(line, JuceLine))
            kept += line + "\n";
    return kept;
}

// An address where nothing listens: a port that was just free.
std::string UnreachableServer()
{
    return "http://127.0.0.1:" + std::to_string(TestSupport::ClosedPort());
}

// Keeps a hostile case from harming the machine it runs on: ends the run
// once the updater's process group holds more than MemoryLimit bytes or the
// watched file grows past its limit, and remembers the most of both it saw.
class Guard
{
public:
    static constexpr std::int64_t MemoryLimit = std::int64_t{1} << 30;

    Guard() = default;
    Guard(std::string file, std::int64_t fileLimit) : _file(std::move(file)), _fileLimit(fileLimit) {}

    UpdaterTest::Watch Watch()
    {
        return [this](pid_t group) {
            if (!_file.empty())
            {
                std::error_code ec;
                const auto size = fs::file_size(_file, ec);
                if (!ec)
                    _peakFile = std::max(_peakFile, static_cast<std::int64_t>(size));
            }
            // Going through /proc costs more than a file size: every 100 ms.
            if (_calls++ % 5 == 0)
                _peakMemory = std::max(_peakMemory, UpdaterTest::GroupResidentBytes(group));
            return _peakMemory <= MemoryLimit && (_file.empty() || _peakFile <= _fileLimit);
        };
    }

    std::int64_t PeakMemory() const { return _peakMemory; }
    std::int64_t PeakFile() const { return _peakFile; }

private:
    std::string _file;
    std::int64_t _fileLimit = 0;
    std::int64_t _peakFile = 0;
    std::int64_t _peakMemory = 0;
    unsigned _calls = 0;
};

std::string Describe(const ProcessResult& r, const Guard& guard)
{
    return Describe(r) + (r.watchEnded ? "\n(ended by the guard)" : "") + "\nafter " + std::to_string(r.elapsedMs) +
           " ms, peak memory " + std::to_string(guard.PeakMemory() >> 20) + " MiB, peak installer size " +
           std::to_string(guard.PeakFile());
}

class UpdaterEndToEnd : public ::testing::Test
{
protected:
    // What the relaunched sample program received, one argument a line.
    std::map<std::string, std::string> RelaunchEnv() const { return {{"SAMPLE_PROGRAM_OUT", relaunchOut}}; }
    bool Relaunched() const { return fs::exists(relaunchOut); }

    // The updater under a virtual display, updating the sample product from
    // `server` and then to relaunch the sample program.
    ProcessResult RunSample(const std::string& server, int timeoutMs = TimeLimitMs,
                            const UpdaterTest::Watch& watch = {}) const
    {
        return UpdaterTest::RunUnderXvfb(Updater({"--product-sku", Sku, "--server", server, "--", Program}), timeoutMs,
                                         RelaunchEnv(), watch);
    }

    // Runs the sample update from `server` and clicks the close button once
    // the window is up: x_click waits for the black cross, clicks, and ends
    // once the button is released; the clock starts there and stops when
    // the updater has ended, which must be within 2 s, with status 0.
    void ExpectTheCloseButtonEndsItWithin2Seconds(const ResourcesServer& server)
    {
        const std::string script =
            dir.Write("close.sh", std::string("\"$1\" --product-sku \"$2\" --server \"$3\" -- \"$4\" &\n"
                                              "pid=$!\n"
                                              "sleep 1\n") +
                                      "\"$5\" 'Auto Update' " + CloseX + " " + CloseY +
                                      " 000000 15000\n"
                                      "click=$?\n"
                                      "clicked=$(date +%s%N)\n"
                                      "wait $pid\n"
                                      "status=$?\n"
                                      "ended=$(date +%s%N)\n"
                                      "echo \"click=$click status=$status ms=$(( (ended - clicked) / 1000000 ))\"\n");
        const ProcessResult r = UpdaterTest::RunUnderXvfb(
            {"sh", script, UPDATER_PATH, Sku, server.BaseUrl(), Program, X_CLICK_PATH}, 30000, RelaunchEnv());
        std::smatch found;
        ASSERT_TRUE(std::regex_search(r.out, found, std::regex("click=(\\d+) status=(\\d+) ms=(\\d+)"))) << Describe(r);
        EXPECT_EQ(found[1], "0") << Describe(r);
        EXPECT_EQ(found[2], "0") << Describe(r);
        RecordProperty("click_to_end_ms", found[3].str());
        EXPECT_LE(std::stoi(found[3]), 2000) << Describe(r);
    }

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
        EXPECT_EQ(WithoutJuceDebugLines(r.err), "") << r.err;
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
        const ProcessResult r = RunSample(server);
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
    const ProcessResult r =
        UpdaterTest::RunUnderXvfb(Updater({"--product-sku", Sku, "--server", server.BaseUrl(), "--", Program,
                                           "--opened-by-updater", "two words", "\"already quoted\""}),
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

    const ProcessResult r = RunSample(server.BaseUrl());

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

    const ProcessResult r = RunSample(server.BaseUrl());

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
    const std::string script =
        dir.Write("failed-install.sh", std::string("\"$1\" --product-sku \"$2\" --server \"$3\" -- \"$4\" &\n"
                                                   "pid=$!\n") +
                                           "\"$5\" 'Auto Update' " + QuitX + " " + QuitY +
                                           " 47464d 15000\n"
                                           "echo \"click=$?\"\n"
                                           "wait $pid\n");
    const ProcessResult r = UpdaterTest::RunUnderXvfb(
        {"sh", script, UPDATER_PATH, Sku, server.BaseUrl(), Program, X_CLICK_PATH}, TimeLimitMs, RelaunchEnv());

    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_NE(r.out.find("click=0"), std::string::npos) << Describe(r);
    EXPECT_FALSE(Relaunched());
    EXPECT_FALSE(fs::exists("/tmp/outside-the-destination.txt"));
}

// A resources server that answers with what no description can be ends
// the updater before its window shows, with status 1, in bounded time and
// memory: the answer is refused, not read to its (missing) end.
TEST_F(UpdaterEndToEnd, HostileDescriptionsEndWithStatus1InBoundedTime)
{
    LoopbackServer::Reply deep;
    deep.body = TestSupport::DeepJson(200000);
    // Blanks without end: every prefix could still become a JSON text.
    LoopbackServer::Reply endless;
    endless.body = " ";
    endless.endless = true;
    LoopbackServer::Reply lying = endless;
    lying.contentLength = std::int64_t{10} << 30;

    const std::pair<const char*, LoopbackServer::Reply> cases[] = {
        {"nested 200,000 levels deep", deep},
        {"endless, without a length", endless},
        {"endless, announced as 10 GiB", lying},
    };
    for (const auto& [name, answer] : cases)
    {
        SCOPED_TRACE(name);
        ResourcesServer::Options options = SampleProduct();
        options.answer = ResourcesServer::Answer::Scripted;
        options.scriptedAnswer = answer;
        ResourcesServer server(options);
        Guard guard;

        const ProcessResult r = RunSample(server.BaseUrl(), 30000, guard.Watch());

        EXPECT_EQ(r.status, 1) << Describe(r, guard);
        EXPECT_FALSE(Relaunched());
        EXPECT_EQ(server.ResourcesRequests().size(), 1u);
        EXPECT_TRUE(server.InstallerRequests().empty());
        // The answer is held to 16 MiB; the rest is the updater and its display.
        EXPECT_LT(guard.PeakMemory(), std::int64_t{512} << 20) << Describe(r, guard);
    }
}

// A byte every 2 s never lets a single wait time out, so only the limit on
// the whole request (60 s) ends it: about a minute, then status 1.
TEST_F(UpdaterEndToEnd, ATricklingDescriptionEndsWithStatus1AfterTheRequestLimit)
{
    ResourcesServer::Options options = SampleProduct();
    options.answer = ResourcesServer::Answer::Scripted;
    options.scriptedAnswer.trickleMs = 2000;
    ResourcesServer server(options);
    Guard guard;

    const ProcessResult r = RunSample(server.BaseUrl(), 90000, guard.Watch());

    EXPECT_EQ(r.status, 1) << Describe(r, guard);
    EXPECT_FALSE(Relaunched());
    EXPECT_EQ(server.ResourcesRequests().size(), 1u);
    EXPECT_TRUE(server.InstallerRequests().empty());
    // Not before the limit: the trickle itself is no failure.
    RecordProperty("elapsed_ms", std::to_string(r.elapsedMs));
    EXPECT_GE(r.elapsedMs, 55000) << Describe(r, guard);
}

// An installer answer without end, or announced far larger than the
// description says, is cut off at the described size: "Update failed.",
// status 0, no relaunch; the disk never held more than the installer, and
// the failed download removed it.
TEST_F(UpdaterEndToEnd, AnEndlessInstallerEndsWithoutRelaunchAndStopsAtItsSize)
{
    LoopbackServer::Reply endless;
    endless.endless = true;
    LoopbackServer::Reply lying = endless;
    lying.contentLength = std::int64_t{10} << 30;

    const std::pair<const char*, LoopbackServer::Reply> cases[] = {
        {"endless, without a length", endless},
        {"endless, announced as 10 GiB", lying},
    };
    for (const auto& [name, reply] : cases)
    {
        SCOPED_TRACE(name);
        ResourcesServer::Options options = SampleProduct();
        options.installerReply = reply;
        ResourcesServer server(options);
        const auto size = static_cast<std::int64_t>(options.installer.size());
        // "A little": one 64 KiB piece more than the described size ends the
        // run at once, long before the disk could fill.
        Guard guard(Installer, size + 65536);

        const ProcessResult r = RunSample(server.BaseUrl(), 30000, guard.Watch());

        EXPECT_EQ(r.status, 0) << Describe(r, guard);
        EXPECT_FALSE(r.watchEnded) << Describe(r, guard);
        EXPECT_FALSE(Relaunched());
        EXPECT_FALSE(fs::exists(Program));
        EXPECT_FALSE(fs::exists(Installer + ".confirm"));
        EXPECT_GE(server.InstallerRequests().size(), 1u);
        EXPECT_LE(guard.PeakFile(), size + 65536) << Describe(r, guard);
        EXPECT_FALSE(fs::exists(Installer)); // removed by the failed download
        fs::remove(Installer);
    }
}

// A small disk for the real updater to fill: a tmpfs of `size` mounted on
// the download folder (under the fixture's DownloadFolderGuard), detached
// again when the object goes. Mounted() is false where mounting is refused.
class TmpfsAtDownloadFolder
{
public:
    explicit TmpfsAtDownloadFolder(const std::string& size)
    {
        const std::string options = "size=" + size + ",mode=0700";
        if (::mkdir(TestSupport::DownloadFolderPath, 0700) == 0 &&
            ::mount("tmpfs", TestSupport::DownloadFolderPath, "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0)
            _mounted = true;
        else
            _error = std::string("mounting a tmpfs on ") + TestSupport::DownloadFolderPath +
                     " is not allowed here: " + std::strerror(errno);
    }
    ~TmpfsAtDownloadFolder()
    {
        if (_mounted)
            ::umount2(TestSupport::DownloadFolderPath, MNT_DETACH);
    }
    TmpfsAtDownloadFolder(const TmpfsAtDownloadFolder&) = delete;
    TmpfsAtDownloadFolder& operator=(const TmpfsAtDownloadFolder&) = delete;

    bool Mounted() const { return _mounted; }
    const std::string& Error() const { return _error; }

private:
    bool _mounted = false;
    std::string _error;
};

// An endless installer answer that nobody sized (no "size" in the
// description, no length in the answer) on a 64 MiB download folder: the
// download stops while the disk keeps its reserve (5 %), fails once
// ("Update failed.", status 0, no relaunch, no retry) and leaves nothing in
// the download folder.
TEST_F(UpdaterEndToEnd, AnEndlessInstallerNobodySizedStopsAtTheDisksReserveAndLeavesNothing)
{
    constexpr std::int64_t MiB = 1024 * 1024;
    const TmpfsAtDownloadFolder disk("64m");
    if (!disk.Mounted())
        GTEST_SKIP() << disk.Error();
    ResourcesServer::Options options = SampleProduct();
    options.describeSize = false;
    options.installerReply.endless = true;   // without a length
    options.installerReply.pieceDelayMs = 1; // slow enough for the guard to see the file grow
    ResourcesServer server(options);
    Guard guard(Installer, 64 * MiB);

    const ProcessResult r = RunSample(server.BaseUrl(), 30000, guard.Watch());

    EXPECT_EQ(r.status, 0) << Describe(r, guard);
    EXPECT_FALSE(r.watchEnded) << Describe(r, guard);
    EXPECT_FALSE(Relaunched());
    EXPECT_EQ(server.InstallerRequests().size(), 1u);
    // It ran up to the reserve, not into the disk's end or short of it.
    EXPECT_GE(guard.PeakFile(), 32 * MiB) << Describe(r, guard);
    EXPECT_LE(guard.PeakFile(), 61 * MiB) << Describe(r, guard);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(TestSupport::DownloadFolderPath))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{});
}

// The close button during a download that receives a byte now and then:
// the process ends within 2 s of the click, without relaunch, and the
// partial installer stays for a later resume, without a confirm file.
TEST_F(UpdaterEndToEnd, TheCloseButtonEndsATricklingDownloadWithin2Seconds)
{
    ResourcesServer::Options options = SampleProduct();
    options.installerReply.trickleMs = 250;
    ResourcesServer server(options);

    ExpectTheCloseButtonEndsItWithin2Seconds(server);
    EXPECT_FALSE(Relaunched());
    EXPECT_FALSE(fs::exists(Program));
    EXPECT_EQ(server.InstallerRequests().size(), 1u);
    EXPECT_TRUE(fs::is_regular_file(Installer));
    EXPECT_LT(fs::file_size(Installer), options.installer.size());
    EXPECT_FALSE(fs::exists(Installer + ".confirm"));
}

// A description whose head trickles in a byte every 5 s: the request's
// time limit covers the head too, and the updater ends with status 1.
TEST_F(UpdaterEndToEnd, ADescriptionWhoseHeadTricklesEndsWithStatus1Within65Seconds)
{
    ResourcesServer::Options options = SampleProduct();
    options.answer = ResourcesServer::Answer::Scripted;
    options.scriptedAnswer.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Slow: yes\r\n\r\n{}";
    options.scriptedAnswer.trickleMs = 5000;
    ResourcesServer server(options);
    Guard guard;

    const ProcessResult r = RunSample(server.BaseUrl(), 90000, guard.Watch());

    EXPECT_EQ(r.status, 1) << Describe(r, guard);
    RecordProperty("elapsed_ms", std::to_string(r.elapsedMs));
    EXPECT_LE(r.elapsedMs, 65000) << Describe(r, guard);
    EXPECT_FALSE(Relaunched());
    EXPECT_TRUE(server.InstallerRequests().empty());
}

// The close button while the installer's head trickles in: the process
// ends within 2 s of the click, without relaunch.
TEST_F(UpdaterEndToEnd, TheCloseButtonEndsADownloadWhoseHeadTricklesWithin2Seconds)
{
    ResourcesServer::Options options = SampleProduct();
    options.installerReply.raw = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(options.installer.size()) +
                                 "\r\nX-Slow: " + std::string(400, 's') + "\r\n\r\n" + options.installer;
    options.installerReply.trickleMs = 250;
    ResourcesServer server(options);

    ExpectTheCloseButtonEndsItWithin2Seconds(server);
    EXPECT_FALSE(Relaunched());
    EXPECT_FALSE(fs::exists(Program));
    EXPECT_EQ(server.InstallerRequests().size(), 1u);
}

// As a proxy ends a stalled upstream: an orderly close in the middle of a
// "Content-Length" body. Each cut is an interruption that the window
// resumes from the kept file (less the 32,768 bytes fetched again); the
// fourth answer completes it, and the product is installed and relaunched.
TEST_F(UpdaterEndToEnd, ADownloadCutThreeTimesByOrderlyClosesIsResumedAndInstalled)
{
    constexpr std::int64_t BackOff = 32768;
    ResourcesServer::Options options = SampleProduct(250000);
    const auto size = static_cast<std::int64_t>(options.installer.size());
    // Answer n (from 0) starts at n * (cut - BackOff) and sends `cut` bytes:
    // three answers fall short of the end, the fourth reaches it, when
    // 3 * cut - 2 * BackOff < size <= 4 * cut - 3 * BackOff. The middle of
    // that range leaves room on both sides.
    const std::int64_t cut = ((size + 3 * BackOff) / 4 + (size + 2 * BackOff) / 3) / 2;
    options.installerReply.cutAfter = cut;
    options.installerReply.cut = LoopbackServer::Cut::Orderly;
    ResourcesServer server(options);

    const ProcessResult r = UpdaterTest::RunUnderXvfb(Updater({"--product-sku", Sku, "--server", server.BaseUrl(), "--",
                                                               Program, "--opened-by-updater", "two words"}),
                                                      30000, RelaunchEnv());

    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(UpdaterTest::Lines(TestSupport::ReadFile(relaunchOut)),
              (std::vector<std::string>{"\"" + Program + "\"", "\"--opened-by-updater\"", "\"two words\""}));
    EXPECT_TRUE(fs::is_regular_file(InstallFolder + "/filler.bin"));
    EXPECT_FALSE(fs::exists(Installer));

    const auto downloads = server.InstallerRequests();
    ASSERT_EQ(downloads.size(), 4u);
    EXPECT_FALSE(downloads[0].HasHeader("Range"));
    // Nothing the cuts delivered was lost: each resume starts where the
    // file on disk ended, less the bytes fetched again.
    for (std::int64_t n = 1; n < 4; ++n)
        EXPECT_EQ(downloads[static_cast<std::size_t>(n)].Header("Range"),
                  "bytes=" + std::to_string(n * (cut - BackOff)) + "-");
}

} // namespace
