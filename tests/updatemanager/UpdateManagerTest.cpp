// The catalogue, local data and the download folder's guards, without a
// resources server.
#include "updatemanager/src/UpdateManager.h"
#include "updatemanager/src/DownloadFolder.h"
#include "updatemanager/src/InstallerFileName.h"
#include "updatemanager/src/transfer/FileWriteLock.h"
#include "updatemanager/src/transfer/Installer.h"

#include "basictools/Paths.h"

#include "platform/OsVersion.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManagerTestSupport.h"
#include "tests/support/TempDir.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = boost::filesystem;
using namespace Tolmera;
using namespace Tolmera::UpdateManager;
using namespace ManagerTest;

namespace
{

// Key that most tests below register; each test builds its own manager, so reusing the key carries
// no catalogue state from one test to the next.
const ProductKey KeyA("A", "soft");

/// Registers a product without asking the server, then gives it the
/// description a server answer would have given and computes it again.
ProductEntry& Describe(UpdateManager::UpdateManager& manager, const ProductKey& key, const std::string& installed,
                       const std::string& latest, const std::string& permalink)
{
    // The name is the SKU, and the install folder is empty. With getResources false, AddProduct
    // sends no server request. The latest version and permalink are then written through the
    // reference that GetProductInfo returns, so they land in the catalogue entry itself. Callers
    // run Compute afterwards to derive the state from them.
    ProductDescriptor descriptor(key, key.first, installed, "");
    descriptor.getResources = false;
    manager.AddProduct(descriptor);
    ProductEntry& entry = manager.GetProductInfo(key);
    entry.info.latestVersion = latest;
    entry.info.permalink = permalink;
    return entry;
}

void Compute(UpdateManager::UpdateManager& manager, const ProductKey& key)
{
    // ComputeLocalData takes an iterator range, so [it, next(it)) limits the computation to this
    // one product and leaves every other entry alone.
    const auto it = manager.GetProducts().find(key);
    manager.ComputeLocalData(it, std::next(it));
}

void WriteFile(const std::string& path, const std::string& content)
{
    // trunc makes a second write replace the earlier content rather than append to it. binary
    // keeps the bytes as given.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

} // namespace

TEST(UpdateManagerConstruction, EmptyDefinitionLeavesScannerUnloaded)
{
    // An empty definition path means no scanner file is read. The download folder falls back to
    // DownloadFolderPath, and there are no headers or products.
    UpdateManager::UpdateManager manager("", NoServer, PlatformMac, 0);
    EXPECT_FALSE(manager.GetScanner().IsLoaded());
    EXPECT_EQ("", manager.GetScannerDefinitionPath());
    EXPECT_EQ(DownloadFolderPath, manager.GetDownloadFolder());
    EXPECT_TRUE(manager.GetRequestHeaders().empty());
    EXPECT_TRUE(manager.GetProducts().empty());

    const std::map<std::string, std::string> headers{{"X-Affinity-01", "staging"}};
    manager.SetRequestHeaders(headers);
    // Passing the manager's own header map back into SetRequestHeaders must leave it unchanged, so
    // the setter has to cope with its argument aliasing its own member.
    manager.SetRequestHeaders(manager.GetRequestHeaders());
    EXPECT_EQ(headers, manager.GetRequestHeaders());
}

TEST(UpdateManagerConstruction, BackupDefinitionRule)
{
    const std::string valid = R"({"version": "1", "scanner": [{"sku": "A", "name": "Alpha"}]})";
    const std::string broken = "{ not json";
    struct Case
    {
        const char* name;
        const char* main;   // "" : no file
        const char* backup; // "" : no file
        bool backupUsed;
        bool loaded;
    };
    // Each case names the content of the main and backup files. backupUsed expects
    // GetScannerDefinitionPath to report the "_backup" path, even in the last case, where that
    // backup also fails to load.
    const Case cases[] = {
        {"main loads, backup ignored", "valid", "valid", false, true},
        {"main missing, no backup", "", "", false, false},
        {"main missing, backup loads", "", "valid", true, true},
        {"main broken, backup loads", "broken", "valid", true, true},
        {"main broken, backup broken too", "broken", "broken", true, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TestSupport::TempDir dir;
        const std::string path = dir / "definition.json";
        // An empty kind writes nothing, "folder" makes a directory in place of the file, and any
        // other kind writes the valid or broken text.
        auto put = [&](const std::string& at, const std::string& kind) {
            if (kind == "folder")
                fs::create_directory(at);
            else if (!kind.empty())
                WriteFile(at, kind == "valid" ? valid : broken);
        };
        put(path, c.main);
        put(path + "_backup", c.backup);

        UpdateManager::UpdateManager manager(path, NoServer, PlatformMac, 0);
        EXPECT_EQ(c.backupUsed ? path + "_backup" : path, manager.GetScannerDefinitionPath());
        EXPECT_EQ(c.loaded, manager.GetScanner().IsLoaded());
        // The valid definition gives A no type, yet the key ("A", "soft") is found, so a missing
        // type defaults to "soft".
        EXPECT_EQ(c.loaded, manager.GetScanner().HasProduct(ProductKey("A", "soft")));
    }
}

TEST(UpdateManagerCatalogue, UnknownProductIsOutOfRange)
{
    UpdateManager::UpdateManager manager("", NoServer, PlatformMac, 0);
    try
    {
        manager.GetProductInfo(KeyA);
        FAIL() << "no exception";
    }
    catch (const std::out_of_range& e)
    {
        // The expected text is the one the standard library's std::map::at throws, so
        // GetProductInfo looks keys up with at() and never inserts a missing one.
        EXPECT_STREQ("map::at:  key not found", e.what());
    }
    // Without a scanner or a stored descriptor, UpdateProduct on an unknown key returns false and
    // registers nothing.
    EXPECT_FALSE(manager.UpdateProduct(KeyA));
    EXPECT_TRUE(manager.GetProducts().empty());
}

TEST(UpdateManagerCatalogue, ProductWithoutResourcesIsRegisteredWithoutRequest)
{
    TestSupport::LogCapture log;
    DownloadFolderGuard folder;
    UpdateManager::UpdateManager manager("", NoServer, PlatformMac, 0);
    EventRecorder events(manager);

    ProductDescriptor descriptor(KeyA, "Alpha", "1.0", "/opt/alpha");
    descriptor.getResources = false;
    manager.AddProduct(descriptor);
    // A new key yields one change event for that key, followed by one list event.
    EXPECT_EQ((std::vector<std::string>{"changed A s=0", "list"}), events.Take());

    // The same key again replaces the descriptor and keeps the description.
    manager.GetProductInfo(KeyA).info.latestVersion = "2.0";
    descriptor.name = "Alpha 2";
    // The record already exists, so only the list event follows. The latestVersion written above
    // survives the replaced descriptor, and 1.0 against 2.0 gives UpdateNeeded.
    manager.AddProduct(descriptor);
    EXPECT_EQ((std::vector<std::string>{"list"}), events.Take());
    ASSERT_EQ(1u, manager.GetProducts().size());
    const ProductEntry& entry = manager.GetProductInfo(KeyA);
    EXPECT_EQ("Alpha 2", entry.info.name);
    EXPECT_EQ("2.0", entry.info.latestVersion);
    EXPECT_EQ(UpdateNeeded, entry.installer.GetState());
    // No request was sent, so nothing failed.
    EXPECT_FALSE(log.Contains("resources server"));
    EXPECT_FALSE(log.Contains("Could not get product information"));

    // UpdateProduct reuses the stored descriptor.
    EXPECT_TRUE(manager.UpdateProduct(KeyA));
    EXPECT_EQ("Alpha 2", manager.GetProductInfo(KeyA).info.name);
}

TEST(UpdateManagerCatalogue, UpdateProductRescansWhatTheScannerKnows)
{
    DownloadFolderGuard folder;
    TestSupport::TempDir dir;
    const std::string versionFile = dir.Write("s.json", R"({"version": "1.5.0"})");
    // A single rule reads the version from versionFile. get_resources false keeps the scan-driven
    // registration from contacting a server.
    const std::string definition =
        dir.Write("definition.json", R"({"scanner": [{"sku": "S", "name": "Scanned", "get_resources": false,
                                             "rules": [{"json": ")" +
                                         versionFile + R"("}]}]})");
    UpdateManager::UpdateManager manager(definition, NoServer, PlatformMac, 0);
    ASSERT_TRUE(manager.GetScanner().IsLoaded());
    EventRecorder events(manager);
    const ProductKey keyS("S", "soft");

    // Not in the catalogue yet: the scan registers it.
    ASSERT_TRUE(manager.UpdateProduct(keyS));
    EXPECT_EQ((std::vector<std::string>{"changed S s=0", "list"}), events.Take());
    ProductEntry& entry = manager.GetProductInfo(keyS);
    EXPECT_EQ("Scanned", entry.info.name);
    EXPECT_EQ("1.5.0", entry.info.installedVersion);

    // Later the installed version is found afresh, not taken from the
    // catalogue; the description members stay.
    entry.info.latestVersion = "2.0.0";
    entry.info.installedVersion = "0.1";
    dir.Write("s.json", R"({"version": "2.0.0"})");
    // The rescan replaces the hand-set 0.1 with 2.0.0 from the rewritten file. Installed now
    // equals the kept latest, so the state is UpToDate. Only a list event is emitted, because the
    // record already existed.
    ASSERT_TRUE(manager.UpdateProduct(keyS));
    EXPECT_EQ("2.0.0", entry.info.installedVersion);
    EXPECT_EQ("2.0.0", entry.info.latestVersion);
    EXPECT_EQ(UpToDate, StateOf(manager, keyS));
    EXPECT_EQ((std::vector<std::string>{"list"}), events.Take());
}

TEST(UpdateManagerLocalData, InstallerPathOfAnAddress)
{
    UpdateManager::UpdateManager manager("", NoServer, PlatformMac, 0);
    // The text after the last '/' becomes the file name, with any query kept. An empty tail gives
    // the folder itself, and ".." is joined as it stands; the download folder check further down
    // rejects both.
    const std::pair<std::string, std::string> cases[] = {
        {"http://host/files/Setup.dmg", InDownloadFolder("Setup.dmg")},
        {"http://host/files/Setup.dmg?x=1", InDownloadFolder("Setup.dmg?x=1")},
        {"Setup.zip", InDownloadFolder("Setup.zip")},
        {"http://host/files/", DownloadFolderPath},
        {"", DownloadFolderPath},
        {"http://host/files/..", InDownloadFolder("..")},
    };
    for (const auto& [url, path] : cases)
        EXPECT_EQ(path, manager.GetInstallerPath(url).string()) << url;
}

namespace
{

// A signed address: a query of `length` bytes of key-value pairs.
std::string SignedQuery(std::size_t length, char last = 'z')
{
    // Each pair is "kNNN=" plus 20 characters: 25 bytes for the first and 26 with its '&' after
    // that. For length 309, eleven pairs reach 285, twelve reach 311, and resize trims that to
    // 309. The final byte is then set to `last`, so two queries can differ in their last byte
    // alone.
    std::string query;
    for (int i = 0; query.size() < length; ++i)
    {
        char key[8];
        // i % 1000 keeps the index to three digits, so "k%03d=" always fits the 8-byte buffer with
        // its terminator.
        std::snprintf(key, sizeof key, "k%03d=", i % 1000);
        query += (i > 0 ? "&" : "") + std::string(key) + "AbCdEfGhIj0123456789";
    }
    query.resize(length);
    query.back() = last;
    return query;
}

struct InstallerNameCase
{
    const char* name;
    std::string url;
    // True when the case expects a name that differs from the URL's last segment.
    bool shortened;
    const char* extension; // the shortened name's ending
};

// gtest prints only the case name instead of the URL, which runs to over a thousand bytes in some
// cases.
void PrintTo(const InstallerNameCase& c, std::ostream* out)
{
    *out << c.name;
}

class InstallerFileNames : public ::testing::TestWithParam<InstallerNameCase>
{};

} // namespace

// The rule's name wherever it and the names beside it fit in a file name; a
// longer one shortened to one that does, the same for the same address,
// another for another, keeping the extension of the decoded last path
// segment. Every name is made for real, with its confirm and lock files.
TEST_P(InstallerFileNames, FitInAFileNameWithTheFilesBesideIt)
{
    const InstallerNameCase& c = GetParam();
    UpdateManager::UpdateManager manager("", NoServer, PlatformMac, 0);
    // The unshortened name the installer path would take: everything after the last '/', including
    // the query.
    const std::string ruleName = c.url.substr(c.url.rfind('/') + 1);
    const boost::filesystem::path path = manager.GetInstallerPath(c.url);
    EXPECT_EQ(path.parent_path().string(), DownloadFolderPath);
    const std::string name = path.filename().string();
    // The name must leave room for the confirm suffix within MaxFileNameBytes; only the confirm
    // suffix's length is checked here.
    EXPECT_LE(name.size() + std::strlen(ConfirmFileSuffix), MaxFileNameBytes) << name;
    // Repeating the call must give the same path, so an unfinished download is found again under
    // its earlier name.
    EXPECT_EQ(manager.GetInstallerPath(c.url), path);
    if (!c.shortened)
    {
        EXPECT_EQ(name, ruleName);
    }
    else
    {
        EXPECT_NE(name, ruleName);
        // A shortened name still starts with the first 150 bytes of the original.
        EXPECT_EQ(name.compare(0, 150, ruleName, 0, 150), 0) << name;
        const std::string extension = c.extension;
        EXPECT_EQ(name.substr(name.size() - extension.size()), extension) << name;
        if (!extension.empty())
        {
            EXPECT_EQ(PathExtension(name), extension);
        }
        // The address with its last byte changed gives another file.
        std::string other = c.url;
        // Toggling the final byte between 'z' and 'y' changes the URL by one byte, and the
        // shortened name must still change.
        other.back() = other.back() == 'z' ? 'y' : 'z';
        EXPECT_NE(manager.GetInstallerPath(other), path);
    }
    // No byte sequence is cut in two.
    for (std::size_t i = 0; i < name.size();)
    {
        const auto lead = static_cast<unsigned char>(name[i]);
        // UTF-8 lead byte: below 0x80 means one byte, 0xF0 and above four, 0xE0 and above three,
        // anything else two. For "é" (C3 A9), 0xC3 gives 2, and A9 & 0xC0 is 0x80, a continuation
        // byte.
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        ASSERT_LE(i + length, name.size()) << name;
        for (std::size_t k = 1; k < length; ++k)
            ASSERT_EQ(static_cast<unsigned char>(name[i + k]) & 0xC0, 0x80) << name;
        i += length;
    }
    TestSupport::TempDir dir;
    // Creating the name bare, with the confirm suffix and with the lock suffix proves the file
    // system accepts all three.
    for (const char* suffix : {"", ConfirmFileSuffix, FileWriteLock::Suffix})
    {
        const std::string file = dir / (name + suffix);
        EXPECT_TRUE(std::ofstream(file).good()) << file;
        EXPECT_TRUE(boost::filesystem::exists(file)) << file;
    }
}

namespace
{
const std::string Files = "http://host/files/";
// "Setup.zip?" is 10 bytes and the query is MaxFileNameBytes - 18, so the name is MaxFileNameBytes
// - 8 bytes. This is the longest name the tests expect to stay unshortened; oneByteTooLong adds a
// single byte and expects it shortened.
const std::string FitsExactly = "Setup.zip?" + SignedQuery(MaxFileNameBytes - 8 - 10);
} // namespace

// The decodedExtension case expects ".dmg" from "%2E", so the extension comes from the
// percent-decoded segment. The multibyte case fills the query with 2-, 3- and 4-byte sequences so
// any cut lands among them.
INSTANTIATE_TEST_SUITE_P(
    UpdateManagerLocalData, InstallerFileNames,
    ::testing::Values(InstallerNameCase{"shortQuery", Files + "Setup.zip?x=1", false, ""},
                      InstallerNameCase{"fitsExactly", Files + FitsExactly, false, ""},
                      InstallerNameCase{"oneByteTooLong", Files + FitsExactly + "z", true, ".zip"},
                      InstallerNameCase{"query309", Files + "Setup.zip?" + SignedQuery(309), true, ".zip"},
                      InstallerNameCase{"query1525", Files + "Setup.dmg?" + SignedQuery(1525), true, ".dmg"},
                      InstallerNameCase{"decodedExtension", Files + "Setup%2Edmg?" + SignedQuery(600), true, ".dmg"},
                      InstallerNameCase{"longSegment", Files + std::string(400, 'a') + ".zip", true, ".zip"},
                      InstallerNameCase{"noExtension", Files + "download?" + SignedQuery(600), true, ""},
                      InstallerNameCase{"multibyte",
                                        Files + "Setup-\xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\xA6" + ".zip?" +
                                            [] {
                                                std::string q;
                                                while (q.size() < 600)
                                                    q += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\xA6";
                                                return q + "z";
                                            }(),
                                        true, ".zip"}),
    [](const ::testing::TestParamInfo<InstallerNameCase>& info) { return std::string(info.param.name); });

TEST(UpdateManagerDownloadFolder, WhatCountsAsInsideTheFolder)
{
    // Only a direct child with a plain name counts. The folder itself (with or without a trailing
    // slash), ".", "..", a subfolder, another folder and the empty path do not. The NUL case is
    // built with an explicit length of 14 so the NUL stays in the string, and names containing
    // control bytes 0x01, 0x1f or 0x7f are refused too.
    const std::pair<std::string, bool> cases[] = {
        {InDownloadFolder("Setup.dmg"), true},
        {InDownloadFolder("Setup.dmg?x=1"), true},
        {InDownloadFolder(".hidden"), true},
        {DownloadFolderPath, false},
        {std::string(DownloadFolderPath) + "/", false},
        {InDownloadFolder("."), false},
        {InDownloadFolder(".."), false},
        {InDownloadFolder("sub/Setup.dmg"), false},
        {"/tmp/Other/Setup.dmg", false},
        {"", false},
        // Names the system would read as another, or cut short.
        {InDownloadFolder(std::string("Setup.zip\0.dmg", 14)), false},
        {InDownloadFolder("Setup\x01.dmg"), false},
        {InDownloadFolder("Setup.dmg\x1f"), false},
        {InDownloadFolder("Setup\x7f.dmg"), false},
    };
    for (const auto& [path, inside] : cases)
        EXPECT_EQ(inside, IsInsideFolder(path, DownloadFolderPath)) << path;
}

TEST(UpdateManagerDownloadFolder, FolderAndFileChecks)
{
    TestSupport::TempDir dir;
    const std::string folder = dir / "downloads";
    // CreatePrivateFolder returns true when it creates the folder and false when the folder
    // already exists. It throws filesystem_error when the parent is missing, and it creates the
    // folder with mode 0700.
    EXPECT_TRUE(CreatePrivateFolder(folder));
    EXPECT_FALSE(CreatePrivateFolder(folder));
    struct stat st = {};
    ASSERT_EQ(0, ::stat(folder.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    EXPECT_THROW(CreatePrivateFolder(dir / "missing/downloads"), fs::filesystem_error);

    // A folder of ours that others may enter is narrowed.
    ::chmod(folder.c_str(), 0777);
    // Each check returns an empty string when it finds no problem and the reason otherwise. A 0777
    // mode is not reported by CheckDownloadFolder, while SecureDownloadFolder narrows it back to
    // 0700.
    EXPECT_EQ("", CheckDownloadFolder(folder));
    EXPECT_EQ("", SecureDownloadFolder(folder));
    ASSERT_EQ(0, ::stat(folder.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);

    fs::create_symlink(folder, dir / "link");
    EXPECT_EQ("it is a symbolic link", SecureDownloadFolder(dir / "link"));
    WriteFile(dir / "file", "x");
    EXPECT_EQ("it is not a folder", SecureDownloadFolder(dir / "file"));

    // An absent file passes, so a download can start. Any symbolic link fails, even one whose
    // target does not exist, and so does a directory.
    EXPECT_EQ("", CheckDownloadFile(dir / "absent"));
    EXPECT_EQ("", CheckDownloadFile(dir / "file"));
    EXPECT_EQ("it is a symbolic link", CheckDownloadFile(dir / "link"));
    fs::create_symlink(dir / "absent", dir / "dangling");
    EXPECT_EQ("it is a symbolic link", CheckDownloadFile(dir / "dangling"));
    EXPECT_EQ("it is not a regular file", CheckDownloadFile(folder));

    // Only root may chown to another user id, so the ownership checks run only under root.
    if (::geteuid() == 0)
    {
        // As root the test can hand the folder and the file to someone else.
        ASSERT_EQ(0, ::chown(folder.c_str(), 12345, 12345));
        EXPECT_EQ("it belongs to another user", SecureDownloadFolder(folder));
        EXPECT_EQ("it belongs to another user", CheckDownloadFolder(folder));
        ASSERT_EQ(0, ::chown((dir / "file").c_str(), 12345, 12345));
        EXPECT_EQ("it belongs to another user", CheckDownloadFile(dir / "file"));
    }
}

TEST(UpdateManagerLocalData, DumpLeavesThePasswordOut)
{
    ProductEntry entry;
    entry.info.name = "Alpha";
    entry.info.key = KeyA;
    // Everything after the first ':' of the user part is left out, so "se:cret" disappears
    // entirely and "user@" remains. An entry that was never computed reports status error and an
    // empty installer file.
    entry.info.permalink = "https://user:se:cret@host/files/Setup.dmg";
    entry.info.installedVersion = "1.0";
    entry.info.latestVersion = "2.0";
    EXPECT_EQ("Data for Alpha:\n  URL:            https://user@host/files/Setup.dmg\n  SKU:            A\n"
              "  Type:           soft\n  Local version:  1.0\n  Latest Version: 2.0\n  Installer File: \n"
              "  Status:         error",
              LocalDataText(entry));
}

class UpdateManagerLocalDataFiles : public ::testing::Test
{
protected:
    // Clears the system version file override, so a test that sets one does not change the OS seen
    // by later tests.
    void TearDown() override { Platform::SetSystemVersionFilePath(""); }

    // Members initialise in declaration order: the folder guard exists before the manager, and the
    // manager exists before the recorder subscribes to it.
    DownloadFolderGuard folder;
    UpdateManager::UpdateManager manager{"", NoServer, PlatformMac, 0};
    EventRecorder events{manager};
};

TEST_F(UpdateManagerLocalDataFiles, FirstComputationEmitsChangedThenList)
{
    Describe(manager, KeyA, "1.0", "2.0", "http://host/files/Setup.dmg");
    // Discards the events from the AddProduct inside Describe.
    events.Take();
    // The record exists already (AddProduct computed it without a
    // description); a recomputation emits the list event only.
    Compute(manager, KeyA);
    EXPECT_EQ((std::vector<std::string>{"list"}), events.Take());
    EXPECT_EQ(UpdateNeeded, StateOf(manager, KeyA));
    // The installer path is the permalink's last segment inside the download folder.
    EXPECT_EQ(InDownloadFolder("Setup.dmg"), manager.GetProductInfo(KeyA).installer.GetPath());

    // A product described before its first computation.
    const ProductKey keyB("B", "soft");
    ProductDescriptor descriptor(keyB, "B", "1.0", "");
    descriptor.getResources = false;
    // ProcessProductInfo registers B without computing it, so the computation over the whole range
    // emits a change event for B alone and a single list event.
    manager.ProcessProductInfo({descriptor});
    manager.GetProductInfo(keyB).info.latestVersion = "1.5";
    manager.ComputeLocalData(manager.GetProducts().begin(), manager.GetProducts().end());
    EXPECT_EQ((std::vector<std::string>{"changed B s=2", "list"}), events.Take());

    // An empty range still tells the listeners.
    manager.ComputeLocalData(manager.GetProducts().end(), manager.GetProducts().end());
    EXPECT_EQ((std::vector<std::string>{"list"}), events.Take());
}

TEST_F(UpdateManagerLocalDataFiles, WithoutDescriptionTheStateIsUnknown)
{
    ProductDescriptor descriptor(KeyA, "A", "1.0", "");
    descriptor.getResources = false;
    manager.AddProduct(descriptor);
    // No latest version gives Unknown, and the empty permalink makes the installer path the folder
    // itself.
    EXPECT_EQ(Unknown, StateOf(manager, KeyA));
    EXPECT_EQ(DownloadFolderPath, manager.GetProductInfo(KeyA).installer.GetPath());
}

TEST_F(UpdateManagerLocalDataFiles, ExcludedOsTurnsUpdateNeededIntoNotSupported)
{
    TestSupport::TempDir dir;
    // The plist reports 10.14.6 as the running OS version.
    Platform::SetSystemVersionFilePath(dir.Write("SystemVersion.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>ProductVersion</key><string>10.14.6</string></dict></plist>)"));

    ProductDescriptor descriptor(KeyA, "A", "1.0", "");
    descriptor.getResources = false;
    manager.ProcessProductInfo({descriptor});
    ProductEntry& entry = manager.GetProductInfo(KeyA);
    entry.info.latestVersion = "2.0";
    entry.info.permalink = "http://host/Setup.dmg";
    entry.info.platformMaxVersion = "10.13";
    Compute(manager, KeyA);
    // The first computation after ProcessProductInfo emits the change event. A max of 10.13
    // excludes 10.14.6, so UpdateNeeded becomes OsNotSupported.
    EXPECT_EQ((std::vector<std::string>{"changed A s=15", "list"}), events.Take());
    // At every computation, not only the first.
    Compute(manager, KeyA);
    EXPECT_EQ(OsNotSupported, StateOf(manager, KeyA));
    // Supported once the limit admits this OS.
    entry.info.platformMaxVersion = "10.14";
    // A limit of 10.14 is expected to admit 10.14.6.
    Compute(manager, KeyA);
    EXPECT_EQ(UpdateNeeded, StateOf(manager, KeyA));
    // The check applies to "update needed" only.
    entry.info.installedVersion = "2.0";
    entry.info.platformMaxVersion = "10.13";
    // Installed equals latest, so the result is UpToDate whatever the OS limit says.
    Compute(manager, KeyA);
    EXPECT_EQ(UpToDate, StateOf(manager, KeyA));
}

TEST_F(UpdateManagerLocalDataFiles, VerifiedInstallerOnDiskIsAvailable)
{
    ASSERT_TRUE(CreatePrivateFolder(DownloadFolderPath));
    WriteFile(InDownloadFolder("Setup.dmg"), "12345");
    // A file of 5 bytes matching the confirm record's size of 5, with an empty checksum, counts as
    // a finished installer.
    WriteFile(InDownloadFolder("Setup.dmg.confirm"), R"({"size": "5", "checksum": "", "extension": ".dmg"})");
    Describe(manager, KeyA, "1.0", "2.0", "http://host/files/Setup.dmg");
    Compute(manager, KeyA);
    EXPECT_EQ(InstallerAvailable, StateOf(manager, KeyA));
}

TEST_F(UpdateManagerLocalDataFiles, MovedInstallerIsKeptWhileItsDownloadIsUnderWay)
{
    ASSERT_TRUE(CreatePrivateFolder(DownloadFolderPath));
    // An installer file with no confirm file beside it is taken as a paused download.
    WriteFile(InDownloadFolder("Old.dmg"), "partial");
    ProductEntry& entry = Describe(manager, KeyA, "1.0", "2.0", "http://host/files/Old.dmg");
    Compute(manager, KeyA);
    ASSERT_EQ(DownloadPaused, StateOf(manager, KeyA));

    // The description moves on while the product is paused: the record
    // keeps the file of the download under way.
    entry.info.permalink = "http://host/files/New.dmg";
    Compute(manager, KeyA);
    EXPECT_EQ(InDownloadFolder("Old.dmg"), entry.installer.GetPath());
    EXPECT_EQ("http://host/files/Old.dmg", entry.installer.GetUrl());

    // Once it is in another state, the next computation moves it.
    fs::remove(InDownloadFolder("Old.dmg"));
    Compute(manager, KeyA);
    EXPECT_EQ(UpdateNeeded, StateOf(manager, KeyA));
    EXPECT_EQ(InDownloadFolder("Old.dmg"), entry.installer.GetPath());
    Compute(manager, KeyA);
    EXPECT_EQ(InDownloadFolder("New.dmg"), entry.installer.GetPath());
    EXPECT_EQ("http://host/files/New.dmg", entry.installer.GetUrl());
}
