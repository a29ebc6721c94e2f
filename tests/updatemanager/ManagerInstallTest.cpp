// The install road of the tick and the install thread, without a resources
// server: the hand-over of installs and uninstalls, a full request ring, and
// the processing of finished records with the lines it logs.
#include "updatemanager/src/DownloadFolder.h"
#include "updatemanager/src/UpdateManager.h"
#include "updatemanager/src/transfer/InstallThread.h"

#include "tests/support/HelperFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManagerTestSupport.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sys/stat.h>
#include <thread>

namespace fs = boost::filesystem;
using namespace Tolmera;
using namespace Tolmera::UpdateManager;
using namespace ManagerTest;

namespace
{

std::string Sku(int i)
{
    char text[8];
    std::snprintf(text, sizeof text, "P%02d", i);
    return text;
}

class ManagerInstall : public ::testing::Test
{
protected:
    ManagerInstall()
    {
        // The lines of the install road are info and notice lines.
        Logger().SetThreshold("update_manager", LogLevel::Info);
        Logger().SetThreshold("install", LogLevel::Info);
    }

    /// Registers the product "App<sku>" (installed 1.0 unless given, latest
    /// 2.0, no request to the server) with a verified installer in the
    /// download folder: an executable script running `body`, which the
    /// install that is not silent opens. Its state is then "installer
    /// available", or "up-to-date" when the installed version is 2.0.
    ProductEntry& Installable(const std::string& sku, const std::string& body,
                              const std::vector<std::string>& uninstallers = {}, const std::string& installed = "1.0")
    {
        if (!fs::exists(DownloadFolderPath))
        {
            EXPECT_TRUE(CreatePrivateFolder(DownloadFolderPath));
        }
        const std::string path = std::string(DownloadFolderPath) + "/" + sku + ".run";
        const std::string script = "#!/bin/sh\n" + body + "\n";
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << script;
        }
        ::chmod(path.c_str(), 0700);
        {
            std::ofstream out(path + ".confirm", std::ios::binary | std::ios::trunc);
            out << "{\"size\": \"" << script.size() << "\", \"checksum\": \"\", \"extension\": \".run\"}";
        }
        ProductDescriptor descriptor(Soft(sku), "App" + sku, installed, "");
        descriptor.getResources = false;
        descriptor.uninstallers = uninstallers;
        manager.AddProduct(descriptor);
        ProductEntry& entry = manager.GetProductInfo(Soft(sku));
        entry.info.latestVersion = "2.0";
        entry.info.permalink = "http://host/files/" + sku + ".run";
        const auto it = manager.GetProducts().find(Soft(sku));
        manager.ComputeLocalData(it, std::next(it));
        EXPECT_EQ(installed == "2.0" ? UpToDate : InstallerAvailable, StateOf(manager, Soft(sku)));
        return entry;
    }

    /// Waits until the install thread has handed a record back.
    bool WaitForFinished()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!CSingleton<InstallThread>::Instance()->HasFinished())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    /// Waits until the product's record reads `state`, then a moment more, so
    /// that the worker has put it on the finished ring.
    bool WaitForRecord(const std::string& sku, int state)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (StateOf(manager, Soft(sku)) != state)
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return true;
    }

    TestSupport::PlatformSandbox sandbox; // before any thread starts
    TestSupport::LogCapture log;
    DownloadFolderGuard folder;
    UpdateManager::UpdateManager manager{"", NoServer, PlatformMac, 0};
    EventRecorder events{manager};
};

} // namespace

TEST_F(ManagerInstall, MoreProductsMadeInstallableInOneTickThanTheRingHolds)
{
    // The first install holds the worker until the gate opens, so the ring
    // fills up during the one tick that hands all of them over.
    constexpr int Products = 40;
    const std::string gate = sandbox / "gate";
    for (int i = 0; i < Products; ++i)
    {
        const std::string ran = "touch '" + (sandbox / Sku(i)) + ".ran'";
        Installable(Sku(i), i == 0 ? "while [ ! -e '" + gate + "' ]; do sleep 0.01; done\n" + ran : ran);
        ASSERT_TRUE(manager.LaunchInstall(Soft(Sku(i)), false, "", ""));
    }
    events.Take();
    manager.Update();

    int handedOver = 0, kept = 0;
    for (int i = 0; i < Products; ++i)
    {
        const int state = StateOf(manager, Soft(Sku(i)));
        handedOver += state == InstallInProgress;
        kept += state == InstallerStart;
    }
    // At most one record in the worker's hands and 32 in the ring; the
    // others keep "installer start", unannounced.
    EXPECT_EQ(Products, handedOver + kept);
    EXPECT_LE(handedOver, 33);
    EXPECT_GE(kept, Products - 33);
    EXPECT_TRUE(log.Contains("State for product P00 (soft) switch from installer start to install in progress"));
    EXPECT_FALSE(log.Contains("State for product P39 (soft) switch"));
    EXPECT_EQ(static_cast<std::size_t>(handedOver), events.Of("changed").size());

    sandbox.Dir().Write("gate", "");
    ASSERT_TRUE(TickUntil(
        manager, [&] { return events.Of("finished").size() == static_cast<std::size_t>(Products); }, 60000))
        << events.Of("finished").size() << " finished";
    for (int i = 0; i < Products; ++i)
    {
        EXPECT_TRUE(fs::exists(sandbox / (Sku(i) + ".ran"))) << Sku(i);
        EXPECT_EQ(1u, events.Of("finished " + Sku(i) + " ok=0 u=0").size()) << Sku(i);
    }
}

TEST_F(ManagerInstall, UninstallRoad)
{
    struct Case
    {
        const char* name;
        const char* sku;
        int exitStatus;        // of the uninstaller
        const char* installed; // the installed version the refresh finds
        int stateBack;         // of the record taken from the finished ring
        const char* finished;  // the InstallFinishedEvent
        const char* outcome;   // the notice line's last words
    };
    const Case cases[] = {
        {"uninstalled", "U1", 0, "1.0", UninstallComplete, "finished U1 ok=1 u=1", "succeeded"},
        {"uninstalled, still up to date", "U2", 0, "2.0", UninstallComplete, "finished U2 ok=0 u=1",
         "failed or was cancelled"},
        {"uninstaller failed", "U3", 1, "1.0", UninstallInProgress, "finished U3 ok=0 u=0", "failed or was cancelled"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string marker = sandbox / (std::string(c.sku) + ".uninstalled");
        const std::string uninstaller =
            sandbox.Dir().Write(std::string("uninstall ") + c.sku + ".sh",
                                "echo gone > '" + marker + "'\nexit " + std::to_string(c.exitStatus) + "\n");
        ProductEntry& entry = Installable(c.sku, "exit 0", {uninstaller}, c.installed);
        ASSERT_EQ(uninstaller, entry.installer.GetUninstallerPath());
        events.Take();

        // UninstallerStart -> UninstallInProgress with the push, reported as
        // the tick's change.
        entry.installer.SetState(UninstallerStart);
        manager.Update();
        const std::string sku = c.sku;
        EXPECT_EQ((std::vector<std::string>{"changed " + sku + " s=13"}), events.Take());
        EXPECT_TRUE(log.Contains("State for product " + sku +
                                 " (soft) switch from uninstaller start to "
                                 "uninstall in progress"));
        ASSERT_TRUE(WaitForFinished());
        EXPECT_EQ("gone\n", TestSupport::ReadFile(marker)); // run as root through the helper
        EXPECT_TRUE(log.Contains("Open uninstaller " + uninstaller));
        ASSERT_EQ(c.stateBack, StateOf(manager, Soft(sku)));

        // "uninstall complete" is announced at every tick while it lasts; a
        // failed uninstall waits in UninstallInProgress without a word.
        for (int tick = 0; tick < 3; ++tick)
            manager.Update();
        const std::vector<std::string> announced(c.stateBack == UninstallComplete ? 3 : 0, "changed " + sku + " s=14");
        EXPECT_EQ(announced, events.Take());

        manager.ProcessFinishedInstalls();
        EXPECT_EQ(
            (std::vector<std::string>{"changed " + sku + " s=" + std::to_string(c.stateBack), "list", c.finished}),
            events.Take());
        if (c.stateBack == UninstallComplete)
            EXPECT_TRUE(log.Contains("Uninstallation ofApp" + sku + uninstaller +
                                     " complete with status uninstall complete\n"));
        else
            EXPECT_TRUE(log.Contains("Installation of App" + sku + InDownloadFolder(sku + ".run") +
                                     " complete with status uninstall in progress\n"));
        EXPECT_TRUE(log.Contains("| notice | Install of product 'soft/" + sku + "' " + c.outcome + "\n"));
    }
}

TEST_F(ManagerInstall, SeveralFinishedRecordsInOneCall)
{
    for (const char* sku : {"A", "B", "C"})
    {
        Installable(sku, "exit 0");
        ASSERT_TRUE(manager.LaunchInstall(Soft(sku), false, "", ""));
    }
    manager.Update();
    ASSERT_TRUE(WaitForRecord("C", InstallComplete));
    EXPECT_TRUE(log.Contains("Open installer " + InDownloadFolder("A.run")));
    events.Take();

    // One call takes back all three, oldest first.
    manager.ProcessFinishedInstalls();
    EXPECT_EQ((std::vector<std::string>{"changed A s=11", "list", "finished A ok=0 u=0", "changed B s=11", "list",
                                        "finished B ok=0 u=0", "changed C s=11", "list", "finished C ok=0 u=0"}),
              events.Take());
    const std::string all = log.All();
    const auto completion = [&](const std::string& sku) {
        return all.find("Installation of App" + sku + InDownloadFolder(sku + ".run") +
                        " complete with status install complete\n");
    };
    const std::size_t a = completion("A");
    const std::size_t b = completion("B");
    const std::size_t c = completion("C");
    ASSERT_NE(std::string::npos, a);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_NE(std::string::npos, c);
    EXPECT_TRUE(log.Contains("| notice | Install of product 'soft/C' failed or was cancelled\n"));
    EXPECT_FALSE(CSingleton<InstallThread>::Instance()->HasFinished());

    // A record of no catalogue product between two others ends the call;
    // the one behind it waits for the next call.
    Installer stray;
    stray.Init(ProductKey("GHOST", "soft"), "", InDownloadFolder("ghost"), "", UpToDate, "1.0", "1.0");
    ProductEntry& entryA = manager.GetProductInfo(Soft("A"));
    ProductEntry& entryB = manager.GetProductInfo(Soft("B"));
    entryA.installer.SetState(InstallInProgress);
    ASSERT_TRUE(InstallThread::PushRequest(&entryA.installer));
    ASSERT_TRUE(InstallThread::PushRequest(&stray));
    entryB.installer.SetState(InstallInProgress);
    ASSERT_TRUE(InstallThread::PushRequest(&entryB.installer));
    ASSERT_TRUE(WaitForRecord("B", InstallComplete));
    events.Take();
    manager.ProcessFinishedInstalls();
    EXPECT_EQ((std::vector<std::string>{"changed A s=11", "list", "finished A ok=0 u=0"}), events.Take());
    EXPECT_TRUE(log.Contains(" Could not find product information for GHOST to process completed installer"));
    manager.ProcessFinishedInstalls();
    EXPECT_EQ((std::vector<std::string>{"changed B s=11", "list", "finished B ok=0 u=0"}), events.Take());
}
