// The window's reactions, driven in-process through its update manager's
// events against a local resources server. Needs an X display (run under
// xvfb-run by CTest).
#include "updater/UpdaterWindow.h"
#include "basictools/CLog.h"
#include "basictools/CSingleton.h"
#include "updater/JUCEUpdaterApplication.h"

#include "tests/support/ResourcesServer.h"
#include "tests/support/SampleProduct.h"
#include "tests/support/UpdaterTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace Tolmera::UpdateManager;
using TestSupport::ResourcesServer;
using Tolmera::Updater::UpdaterWindow;

namespace
{

class JuceWindowEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // JUCE installs its X error handlers only for an application build.
        juce::JUCEApplicationBase::createInstance = &Tolmera::Updater::juce_CreateApplication;
        _juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        if (!Tolmera::Updater::HasDisplay())
        {
            // Showing a window without one would crash inside JUCE.
            std::cerr << "updater_window_tests: no X display; run them under xvfb-run -a" << std::endl;
            std::exit(1);
        }
        _lookAndFeel = std::make_unique<Tolmera::Updater::UpdaterLookAndFeel>();
        juce::LookAndFeel::setDefaultLookAndFeel(_lookAndFeel.get());
    }
    void TearDown() override
    {
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
        _lookAndFeel.reset();
        _juce.reset();
    }
    ~JuceWindowEnvironment() override
    {
        // Still held when a test ended the process through exit(), as Start
        // does on a start failure: that test's windows are alive, and shutting
        // JUCE down under them crashes, so the process ends without it.
        static_cast<void>(_lookAndFeel.release());
        static_cast<void>(_juce.release());
    }

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> _juce;
    std::unique_ptr<Tolmera::Updater::UpdaterLookAndFeel> _lookAndFeel;
};

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new JuceWindowEnvironment);

const std::string& Sku = UpdaterTest::SampleSku;
const ProductKey Key{Sku, "soft"};
const std::string& Installer = UpdaterTest::SampleInstallerPath;

/// The window, with the application's quit replaced by a count.
class TestWindow : public UpdaterWindow
{
public:
    using UpdaterWindow::UpdaterWindow;
    void closeButtonPressed() override { ++closeRequests; }
    int closeRequests = 0;
};

/// Runs the message loop (timers included) until `done` or the time limit.
bool RunUntil(const std::function<bool()>& done, int timeoutMs = 10000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
    }
    return true;
}

std::string MessageOf(UpdaterWindow& window)
{
    return window.Panel().Message().getText().toStdString();
}

ResourcesServer::Options SampleProduct(std::size_t padding = 0)
{
    return UpdaterTest::SampleProduct(SAMPLE_PROGRAM_PATH, padding);
}

/// Stops the server when the process ends through exit(), before the static
/// objects of the libraries are destroyed: exit() leaves the server's threads
/// running, and one of them that meets POCO's error handler once its mutex is
/// destroyed ends the process by SIGABRT instead of with exit()'s status.
void StopAtExit(ResourcesServer& server)
{
    static ResourcesServer* running = nullptr;
    running = &server;
    std::atexit([] { running->Stop(); });
}

class UpdaterWindowTest : public ::testing::Test
{
protected:
    UpdaterTest::DownloadFolderGuard folder;
};

TEST_F(UpdaterWindowTest, StartShowsTheWindowAndACompletedInstallAsksForTheRelaunch)
{
    ResourcesServer server(SampleProduct());
    TestWindow window(Sku, server.BaseUrl(), "");
    EXPECT_FALSE(window.isVisible());
    window.Start();

    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(window.isAlwaysOnTop());
    EXPECT_EQ(window.getName(), "Auto Update");
    EXPECT_FALSE(window.isUsingNativeTitleBar());
    EXPECT_EQ(window.getTitleBarHeight(), 46);
    EXPECT_EQ(window.getBackgroundColour().getARGB(), 0xfff7f7f7u);
    EXPECT_EQ(window.getContentComponent(), &window.Panel());
    EXPECT_EQ(window.Panel().getBounds(), juce::Rectangle<int>(1, 47, 500, 120)); // below the border and title bar
    ASSERT_NE(window.getCloseButton(), nullptr);
    EXPECT_EQ(window.getCloseButton()->getName(), "close");
    EXPECT_EQ(window.getMinimiseButton(), nullptr);
    EXPECT_EQ(window.LogWindow().getName(), "Log window");
    EXPECT_FALSE(window.LogWindow().isVisible());
    EXPECT_EQ(MessageOf(window), "Downloading latest version...");
    EXPECT_EQ(window.Manager().GetProductInfo(Key).installer.GetState(), DownloadInProgress);

    ASSERT_TRUE(RunUntil([&] { return window.IsFinished(); }));
    EXPECT_TRUE(window.RelaunchRequested());
    EXPECT_TRUE(window.InstallLaunched());
    EXPECT_GE(window.closeRequests, 1);
    EXPECT_TRUE(fs::is_regular_file(std::string(TestSupport::DownloadFolderPath) + "/" + Sku + "/sample"));
    EXPECT_FALSE(fs::exists(Installer));
    EXPECT_FALSE(fs::exists(Installer + ".confirm"));
}

// A download folder that the engine refuses: the forced download cannot
// start, and Start ends the process with status 1 before the window shows.
// Each case runs in a fresh process (re-executed, so it has an X connection
// of its own); the process sets the folder up itself and never returns, so
// nothing that needs undoing is made before it starts, and what it leaves at
// the folder's place is removed here.
TEST_F(UpdaterWindowTest, ARefusedForcedDownloadEndsStartWithStatus1)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case
    {
        const char* name;
        std::function<void()> makeFolder;
        const char* reason;
        bool needsRoot; ///< only root can give a folder away
    };
    const Case cases[] = {
        {"a symbolic link", [] { fs::create_symlink("/nonexistent/Tolmera", TestSupport::DownloadFolderPath); },
         "it is a symbolic link", false},
        {"a regular file", [] { std::ofstream(TestSupport::DownloadFolderPath) << "x"; }, "it is not a folder", false},
        {"another user's folder",
         [] {
             fs::create_directory(TestSupport::DownloadFolderPath);
             if (::chown(TestSupport::DownloadFolderPath, 65534, 65534) != 0)
                 std::_Exit(2);
         },
         "it belongs to another user", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0)
            continue;
        fs::remove_all(TestSupport::DownloadFolderPath);
        EXPECT_EXIT(
            {
                c.makeFolder();
                // The log opens /dev/stderr as a file of its own, which
                // appends; JUCE's own lines on fd 2 (a Debug build prints
                // some) would otherwise be written at that descriptor's
                // offset, over the log's.
                ::fcntl(STDERR_FILENO, F_SETFL, ::fcntl(STDERR_FILENO, F_GETFL) | O_APPEND);
                Logger().OpenLogFile("/dev/stderr");
                ResourcesServer server(SampleProduct());
                StopAtExit(server);
                TestWindow window(Sku, server.BaseUrl(), "");
                window.Start();
                std::_Exit(0); // Start came back: the refusal went unnoticed
            },
            ::testing::ExitedWithCode(1),
            std::string("Refusing download dir \"") + TestSupport::DownloadFolderPath + "\": " + c.reason);
    }
    fs::remove_all(TestSupport::DownloadFolderPath);
}

TEST_F(UpdaterWindowTest, AFailedSilentInstallShowsBothButtonsAndWaits)
{
    ResourcesServer::Options options = SampleProduct();
    options.installer = ResourcesServer::BrokenInstaller();
    ResourcesServer server(options);
    TestWindow window(Sku, server.BaseUrl(), "");
    window.Start();

    ASSERT_TRUE(RunUntil([&] { return MessageOf(window) == "Install failed."; })) << MessageOf(window);
    // A few more ticks: the window stays, nothing ends the application.
    juce::MessageManager::getInstance()->runDispatchLoopUntil(200);
    EXPECT_EQ(MessageOf(window), "Install failed.");
    EXPECT_TRUE(window.InstallLaunched());
    EXPECT_FALSE(window.IsFinished());
    EXPECT_EQ(window.closeRequests, 0);
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(window.isAlwaysOnTop());
    EXPECT_FALSE(window.Panel().Bar().isVisible());
    EXPECT_TRUE(window.Panel().LaunchInstallerButton().isVisible());
    EXPECT_TRUE(window.Panel().QuitButton().isVisible());
    EXPECT_EQ(window.Panel().LaunchInstallerButton().getButtonText(), "Launch Installer");
    EXPECT_EQ(window.Panel().QuitButton().getButtonText(), "Quit");

    // The installer is still there with its confirm file, so the refresh
    // makes it available and it is opened; the window gives up its top place.
    const std::size_t requestsBefore = server.ResourcesRequests().size();
    window.Panel().LaunchInstallerButton().triggerClick();
    ASSERT_TRUE(RunUntil([&] { return !window.isAlwaysOnTop(); }, 2000));
    EXPECT_EQ(server.ResourcesRequests().size(), requestsBefore + 1);
    EXPECT_FALSE(window.RelaunchRequested());

    window.Panel().QuitButton().triggerClick();
    ASSERT_TRUE(RunUntil([&] { return window.closeRequests > 0; }, 2000));
    EXPECT_FALSE(window.RelaunchRequested());
}

TEST_F(UpdaterWindowTest, FiveRetriesThenUpdateFailed)
{
    ResourcesServer::Options options = SampleProduct(400000);
    options.cutAfter = 40000;
    ResourcesServer server(options);
    TestWindow window(Sku, server.BaseUrl(), "");
    window.Start();

    ASSERT_TRUE(RunUntil([&] { return window.IsFinished(); }));
    EXPECT_EQ(MessageOf(window), "Update failed.");
    EXPECT_EQ(window.RetryCount(), 6);
    EXPECT_EQ(window.Panel().Progress(), 0.0);
    EXPECT_FALSE(window.RelaunchRequested());
    EXPECT_FALSE(window.InstallLaunched());
    EXPECT_GE(window.closeRequests, 1);
    EXPECT_EQ(server.InstallerRequests().size(), 6u);
}

TEST_F(UpdaterWindowTest, TheAffinityBecomesTheOneExtraRequestHeader)
{
    ResourcesServer server(SampleProduct());
    TestWindow plain(Sku, server.BaseUrl(), "");
    EXPECT_TRUE(plain.Manager().GetRequestHeaders().empty());

    TestWindow window(Sku, server.BaseUrl(), "staging");
    const auto headers = window.Manager().GetRequestHeaders();
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers.begin()->first.size(), 12u);
    EXPECT_EQ(headers.begin()->second, "staging");
}

TEST(UpdaterWindowServer, TheBuiltInServerIsReachedOverHttpsAGivenOneIsUsedUnchanged)
{
    EXPECT_EQ(UpdaterWindow::ServerFor(""), "https://" + DefaultResourcesServer);
    for (const std::string server : {"http://127.0.0.1:8080", "https://example.test", "bare.host.test"})
        EXPECT_EQ(UpdaterWindow::ServerFor(server), server);
}

// The reactions that need no transfer, from a state set by hand.
struct ReactionCase
{
    const char* name;
    ProductState state;
    std::string out;     ///< standard output
    std::string message; ///< the label afterwards
    bool finished;
};

void PrintTo(const ReactionCase& c, std::ostream* out)
{
    *out << c.name;
}

class UpdaterWindowReaction : public ::testing::TestWithParam<ReactionCase>
{
protected:
    UpdaterTest::DownloadFolderGuard folder;
};

TEST_P(UpdaterWindowReaction, ReactsToItsProductsState)
{
    const ReactionCase& c = GetParam();
    ResourcesServer server(SampleProduct());
    TestWindow window(Sku, server.BaseUrl(), "");
    window.Manager().AddProduct(ProductDescriptor(Key, Sku, "0.0", ""));
    window.Manager().GetProductInfo(Key).installer.SetState(c.state);

    ::testing::internal::CaptureStdout();
    // The event's key is not consulted.
    window.OnEvent(ProductChangedEvent{{"another", "soft"}});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(MessageOf(window), c.message);
    EXPECT_EQ(window.IsFinished(), c.finished);
    EXPECT_FALSE(window.RelaunchRequested());
}

const ReactionCase Reactions[] = {
    {"Unknown", Unknown, "Update status not handled: 0", "", false},
    {"UpToDate", UpToDate, "Update status not handled: 1", "", false},
    {"Waiting", WaitingForOtherDownloads, "Update status not handled: 3", "", false},
    {"InstallerStart", InstallerStart, "Update status not handled: 9", "", false},
    {"UninstallerStart", UninstallerStart, "Update status not handled: 12", "", false},
    {"OsNotSupported", OsNotSupported, "Update status not handled: 15", "", false},
    {"UpdateNeeded", UpdateNeeded, "", "Downloading latest version...", false},
    {"InstallInProgress", InstallInProgress, "", "Install in progress...", false},
    {"DownloadErrorBeforeInstall", DownloadError, "", "Update failed.", true},
    {"ErrorBeforeInstall", Error, "", "Update failed.", true},
};

INSTANTIATE_TEST_SUITE_P(States, UpdaterWindowReaction, ::testing::ValuesIn(Reactions),
                         [](const ::testing::TestParamInfo<ReactionCase>& info) { return info.param.name; });

TEST_F(UpdaterWindowTest, AMissingProductEndsWithUpdateFailed)
{
    TestWindow window("not-registered", "http://127.0.0.1:1", "");
    ::testing::internal::CaptureStdout();
    window.OnEvent(ProductChangedEvent{Key});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Error: Product not-registered not found");
    EXPECT_EQ(MessageOf(window), "Update failed.");
    EXPECT_TRUE(window.IsFinished());

    // The timer ends the application at the end of the same callback.
    TestWindow ticking("not-registered", "http://127.0.0.1:1", "");
    ::testing::internal::CaptureStdout();
    ticking.timerCallback();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Error: Product not-registered not found");
    EXPECT_TRUE(ticking.IsFinished());
    EXPECT_EQ(ticking.closeRequests, 1);
}

} // namespace
