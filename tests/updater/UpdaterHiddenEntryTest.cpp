// The real updater, under a virtual X display, installing a ".zip" whose
// folder entry carries a further entry that no listing shows.
#include "tests/support/ResourcesServer.h"
#include "tests/support/SampleProduct.h"
#include "tests/support/TempDir.h"
#include "tests/support/UpdaterTestSupport.h"
#include "tests/support/ZipBuilder.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

namespace fs = boost::filesystem;
using TestSupport::ResourcesServer;
using TestSupport::ZipBuilder;

namespace
{

const std::string& Sku = UpdaterTest::SampleSku;
const std::string& InstallFolder = UpdaterTest::SampleInstallFolder;

// The left part of "Quit" in the window's coordinates (the border, the
// title bar, then the panel's button), and its colour once it shows.
const char* const QuitX = "329";
const char* const QuitY = "127";
const char* const QuitColour = "47464d";

TEST(UpdaterHiddenEntry, AFolderCarryingAnEntryFailsTheInstallAndInstallsNothingHidden)
{
    UpdaterTest::DownloadFolderGuard folder;
    TestSupport::TempDir dir;
    for (const bool deflated : {false, true})
    {
        SCOPED_TRACE(deflated ? "deflated folder" : "stored folder");
        ZipBuilder archive;
        archive.File(Sku + "/README.txt", "listed")
            .FolderCarrying(Sku + "/d", ZipBuilder().File(Sku + "/unlisted.txt", "hidden").LocalEntries(), deflated);
        const std::string archivePath = dir / "Product.zip";
        ASSERT_TRUE(archive.Write(archivePath));
        ResourcesServer::Options options;
        options.sku = Sku;
        options.installer = TestSupport::ReadFile(archivePath);
        ResourcesServer server(options);

        // A failed install waits for "Quit": the click lands only once the
        // window shows it, so the updater must still be running then.
        const std::string script =
            dir.Write("hidden.sh", std::string("\"$1\" --product-sku \"$2\" --server \"$3\" -- &\n"
                                               "pid=$!\n") +
                                       "\"$4\" 'Auto Update' " + QuitX + " " + QuitY + " " + QuitColour + " 15000\n" +
                                       "echo \"click=$?\"\n"
                                       "wait $pid\n");
        const UpdaterTest::ProcessResult r =
            UpdaterTest::RunUnderXvfb({"sh", script, UPDATER_PATH, Sku, server.BaseUrl(), X_CLICK_PATH}, 30000);

        EXPECT_EQ(r.status, 0) << UpdaterTest::Describe(r);
        EXPECT_NE(r.out.find("click=0"), std::string::npos) << UpdaterTest::Describe(r);
        EXPECT_FALSE(fs::exists(InstallFolder + "/unlisted.txt"));
        EXPECT_FALSE(fs::exists(InstallFolder + "/README.txt")); // refused before anything was written
        fs::remove_all(InstallFolder);
    }
}

} // namespace
