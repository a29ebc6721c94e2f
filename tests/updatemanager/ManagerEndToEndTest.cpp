// The engine end to end, without any window: a product registered against a
// loopback resources server, a forced download, a tick every 50 ms and a
// silent install through the install thread, for a ".zip" and, through the
// stand-in install helper, a ".dmg"; and the same road with the connection
// cut several times during the download.
#include "updatemanager/src/UpdateManager.h"

#include "tests/support/HelperFixture.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/ManagerTestSupport.h"
#include "tests/support/PackageBuilder.h"
#include "tests/support/ZipBuilder.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <ostream>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace fs = boost::filesystem;
using namespace Tolmera;
using namespace Tolmera::UpdateManager;
using namespace ManagerTest;
using TestSupport::LoopbackServer;
using TestSupport::ReadFile;

namespace
{

const ProductKey Key("PRODUCT", "soft");

/// The step of the tick that announced a change: the tick proper (Update),
/// or the taking back of finished installs (ProcessFinishedInstalls).
enum class Step
{
    Tick,
    TakeBack
};

/// A product's change as a listener met it: the tick that announced it, the
/// step of that tick, the product's state when the tick began and the state
/// read then.
struct Seen
{
    int tick = 0;
    Step step = Step::Tick;
    int began = 0;
    int state = 0;
};

void PrintTo(const Seen& seen, std::ostream* os)
{
    if (seen.tick == 0)
        *os << "before the ticks";
    else if (seen.step == Step::Tick)
        *os << "tick " << seen.tick << " (from " << StateToString(seen.began) << ")";
    else
        *os << "tick " << seen.tick << " take-back";
    *os << ": " << StateToString(seen.state);
}

/// Reacts to the product's changes as the updater window does: retries an
/// interrupted or paused download up to five times, installs silently once
/// the installer is available, and removes the installer once installed.
/// It records each change it meets with the tick and step that announced it,
/// and how many changes it had met when the install's end was announced.
class WindowLikeListener : public IEventListener<ProductChangedEvent>, public IEventListener<InstallFinishedEvent>
{
public:
    explicit WindowLikeListener(UpdateManager::UpdateManager& manager) : _manager(manager)
    {
        static_cast<EventSource<ProductChangedEvent>&>(manager).AddListener(this);
        static_cast<EventSource<InstallFinishedEvent>&>(manager).AddListener(this);
    }
    ~WindowLikeListener() override
    {
        static_cast<EventSource<InstallFinishedEvent>&>(_manager).RemoveListener(this);
        static_cast<EventSource<ProductChangedEvent>&>(_manager).RemoveListener(this);
    }

    void OnEvent(const ProductChangedEvent& event) override
    {
        const int state = StateOf(_manager, event.key);
        seen.push_back({tick, step, began, state});
        switch (state)
        {
        case DownloadPaused:
        case DownloadInterrupted:
            if (retries++ < 5)
                _manager.LaunchDownload(event.key, 0);
            else
                failed = true;
            break;
        case InstallerAvailable:
            if (!installLaunched)
            {
                installLaunched = true;
                _manager.LaunchInstall(event.key, true, "", "");
            }
            break;
        case InstallComplete:
            _manager.CancelDownload(event.key);
            installed = true;
            break;
        case DownloadError:
        case Error:
            failed = true;
            break;
        default:
            break;
        }
    }

    void OnEvent(const InstallFinishedEvent&) override { seenBeforeFinished = seen.size(); }

    /// The tick under way, its step and the product's state when it began,
    /// set by the test's tick loop.
    int tick = 0;
    Step step = Step::Tick;
    int began = 0;
    std::vector<Seen> seen;
    std::size_t seenBeforeFinished = 0;
    int retries = 0;
    bool installLaunched = false;
    bool installed = false;
    bool failed = false;

private:
    UpdateManager::UpdateManager& _manager;
};

std::vector<Seen>::const_iterator FindState(const std::vector<Seen>& seen, std::vector<Seen>::const_iterator from,
                                            int state)
{
    return std::find_if(from, seen.end(), [state](const Seen& s) { return s.state == state; });
}

class ManagerEndToEnd : public ::testing::Test
{
protected:
    /// Ticks every 50 ms, as the window does, until the install's end is
    /// announced or the listener gives up; false after 20 s. A tick does
    /// not begin while the install thread is installing (up to 10 s), so
    /// that the install's result is stored before the tick that meets it
    /// begins, whichever way the threads are scheduled.
    bool TickUntilFinished()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!listener.failed && events.Of("finished").empty())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const auto installing = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (StateOf(manager, Key) == InstallInProgress && std::chrono::steady_clock::now() < installing)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ++listener.tick;
            listener.step = Step::Tick;
            listener.began = StateOf(manager, Key);
            began[listener.tick] = listener.began;
            manager.Update();
            listener.step = Step::TakeBack;
            manager.ProcessFinishedInstalls();
        }
        return true;
    }

    /// Serves the installer and the product's description, registers the
    /// product, launches the forced download and ticks every 50 ms until the
    /// install has been taken back from the install thread.
    void Run(const std::string& installerName, const std::string& installerFile, LoopbackServer::Reply reply)
    {
        reply.file = installerFile;
        server.Serve("/files/" + installerName, reply);
        const std::string body = ReadFile(installerFile);
        server.ServeBody("/api/resources/soft/PRODUCT/mac/latest",
                         ResourcesAnswer({ResourceEntry("PRODUCT", "2.0", server.Url("/files/" + installerName),
                                                        "\"size\": " + std::to_string(body.size()) +
                                                            ", \"checksum\": \"" + Md5(body) + "\"")}));

        manager.AddProduct(Key, "1.0", sandbox / "Applications");
        ASSERT_EQ(UpdateNeeded, StateOf(manager, Key));
        ASSERT_TRUE(manager.LaunchDownload(Key, DownloadFlagForce));
        ASSERT_TRUE(TickUntilFinished());
        const auto& seen = listener.seen;
        EXPECT_FALSE(listener.failed) << ::testing::PrintToString(seen);
        EXPECT_TRUE(listener.installed) << ::testing::PrintToString(seen);
        EXPECT_EQ((std::vector<std::string>{"finished PRODUCT ok=0 u=0"}), events.Of("finished"));
        ExpectInstallAnnouncedInOrder();
        // The installer and its confirm file are gone.
        EXPECT_FALSE(fs::exists(InDownloadFolder(installerName)));
        EXPECT_FALSE(fs::exists(InDownloadFolder(installerName + ".confirm")));
    }

    /// The install's steps as the listener met them. A listener reads the
    /// state when the change is announced, and only the install thread may
    /// change it in between: the hand-over, announced by the tick after the
    /// one that announced the installer, reads "install in progress", or the
    /// install's result when the install thread has already stored it. Taking
    /// the record back is announced apart, right before the install's end.
    /// The listener's cancel on "install complete" leaves the product needing
    /// its update, and nothing else is met after it.
    void ExpectInstallAnnouncedInOrder()
    {
        const auto& seen = listener.seen;
        SCOPED_TRACE(::testing::PrintToString(seen));
        const auto available = FindState(seen, seen.begin(), InstallerAvailable);
        ASSERT_NE(seen.end(), available);
        const auto handOver = available + 1;
        ASSERT_NE(seen.end(), handOver);
        EXPECT_EQ(available->tick + 1, handOver->tick);
        EXPECT_TRUE(handOver->state == InstallInProgress || handOver->state == InstallComplete);
        // The take-back's change is the last one met before the end.
        ASSERT_LE(listener.seenBeforeFinished, seen.size());
        EXPECT_LT(static_cast<std::size_t>(handOver - seen.begin()) + 1, listener.seenBeforeFinished)
            << "the hand-over was not announced apart from the take-back";
        const auto complete = FindState(seen, handOver, InstallComplete);
        ASSERT_NE(seen.end(), complete);
        EXPECT_TRUE(std::all_of(handOver, complete, [](const Seen& s) { return s.state == InstallInProgress; }));
        EXPECT_TRUE(std::all_of(complete + 1, seen.end(), [](const Seen& s) { return s.state == UpdateNeeded; }));
        EXPECT_EQ(UpdateNeeded, StateOf(manager, Key));
        ExpectEachStepAnnounced(handOver);
    }

    /// Who announced the install's end. Taking the record back announces a
    /// change of its own, once, and it is the last change before the end.
    /// A tick that begins with the install's result stored announces
    /// "install complete" before anything else it announces (the listener's
    /// cancel, a change of that tick, comes after it).
    void ExpectEachStepAnnounced(std::vector<Seen>::const_iterator handOver)
    {
        const auto& seen = listener.seen;
        const auto isTakeBack = [](const Seen& s) { return s.step == Step::TakeBack; };
        EXPECT_EQ(1, std::count_if(handOver, seen.end(), isTakeBack)) << "announcements of the install's take-back";
        const auto takeBack = std::find_if(handOver, seen.end(), isTakeBack);
        ASSERT_TRUE(takeBack != seen.end()) << "the install's take-back announced no change";
        EXPECT_EQ(static_cast<std::size_t>(takeBack - seen.begin()) + 1, listener.seenBeforeFinished)
            << "the take-back's change is not the last one before the install's end";

        // Unless the install thread was quicker than the hand-over's
        // announcement, or than the rest of the hand-over's tick, the
        // install's result was stored before the next tick began.
        if (handOver->state != InstallInProgress || takeBack->tick == handOver->tick)
            return;
        const int next = handOver->tick + 1;
        ASSERT_EQ(InstallComplete, began.at(next)) << "the product's state when tick " << next << " began";
        const auto first = std::find_if(seen.begin(), seen.end(),
                                        [next](const Seen& s) { return s.tick == next && s.step == Step::Tick; });
        ASSERT_TRUE(first != seen.end()) << "tick " << next << " began at \"install complete\" and announced nothing";
        EXPECT_EQ(InstallComplete, first->state)
            << "tick " << next << " began at \"install complete\" and did not announce it first";
    }

    TestSupport::PlatformSandbox sandbox; // before any thread starts
    DownloadFolderGuard folder;
    LoopbackServer server;
    UpdateManager::UpdateManager manager{"", server.BaseUrl(), PlatformMac, 0};
    EventRecorder events{manager};
    WindowLikeListener listener{manager};
    std::map<int, int> began; // the product's state when each tick began
};

std::string MakeZip(const TestSupport::PlatformSandbox& sandbox)
{
    const std::string zip = sandbox / "published/Product.zip";
    fs::create_directories(sandbox / "published");
    std::string big(400000, 'z');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>('a' + (i * 31 + i / 997) % 26);
    EXPECT_TRUE(TestSupport::ZipBuilder()
                    .Folder("Product.app")
                    .File("Product.app/run", "#!/bin/sh\necho run\n", 0755)
                    .File("Product.app/data.txt", big)
                    .Write(zip));
    return zip;
}

void ExpectZipInstalled(const TestSupport::PlatformSandbox& sandbox)
{
    EXPECT_EQ("#!/bin/sh\necho run\n", ReadFile(sandbox / "Applications/Product.app/run"));
    EXPECT_EQ(400000u, ReadFile(sandbox / "Applications/Product.app/data.txt").size());
    struct stat st = {};
    ASSERT_EQ(0, ::stat((sandbox / "Applications/Product.app/run").c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 0777);
}

} // namespace

TEST_F(ManagerEndToEnd, ZipIsDownloadedAndInstalled)
{
    Run("Product.zip", MakeZip(sandbox), {});
    EXPECT_EQ(0, listener.retries);
    ExpectZipInstalled(sandbox);
}

TEST_F(ManagerEndToEnd, DiskImageIsInstalledThroughTheHelper)
{
    sandbox.Dir().Write("pkg/opt/Tolmera/Product/VERSION", "2.0\n");
    fs::create_directories(sandbox / "image");
    ASSERT_TRUE(TestSupport::MakePackage(sandbox / "pkg", sandbox / "image/Product Installer.pkg"));
    fs::create_directories(sandbox / "published");
    ASSERT_TRUE(TestSupport::MakeTar(sandbox / "image", sandbox / "published/Product.dmg"));

    Run("Product.dmg", sandbox / "published/Product.dmg", {});
    EXPECT_EQ("2.0\n", ReadFile(sandbox.InstallRoot() + "/opt/Tolmera/Product/VERSION"));
}

TEST_F(ManagerEndToEnd, DownloadCutSeveralTimesIsResumedAndVerified)
{
    LoopbackServer::Reply cut;
    cut.cutAfter = 150000;
    cut.cut = LoopbackServer::Cut::Abrupt;
    const std::string zip = MakeZip(sandbox);
    ASSERT_GT(fs::file_size(zip), 400000u);
    Run("Product.zip", zip, cut);
    EXPECT_GE(listener.retries, 3);
    EXPECT_LE(listener.retries, 5);
    ExpectZipInstalled(sandbox);
    // Every resumed request asked for the bytes after what was on disk.
    int resumed = 0;
    for (const auto& request : server.Requests())
        resumed += request.Header("Range").rfind("bytes=", 0) == 0;
    EXPECT_EQ(listener.retries, resumed);
}
