/*
 * Checks how Installer decides a product's state from the installed and latest versions, the
 * installer file at its path and the JSON confirm file beside it, and how it writes that confirm
 * file. Each test sets the URL and path and sometimes a starting state, then calls ComputeState
 * directly or through Init. It then reads the state, the bytes counted as downloaded and whether
 * the confirm file survived. A table of cases drives the main test. The other tests cover large
 * sparse files, paths that name no file, failing status queries, deeply nested JSON, the exact
 * confirm text, and the free functions NamesAFile and PathExtension.
 */
#include "updatemanager/src/transfer/Installer.h"

#include "basictools/Paths.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <fstream>
#include <optional>
#include <unistd.h>

namespace fs = boost::filesystem;
using namespace Tolmera::UpdateManager;
using TestSupport::ReadFile;
using TestSupport::TempDir;
using Tolmera::NamesAFile;
using Tolmera::PathExtension;

namespace
{

// One row of the ComputeState table: the versions passed in, what lies on disk before the call,
// the state set beforehand, and what the call must leave behind.
struct StateCase
{
    const char* name;
    const char* installed;
    const char* latest;
    std::optional<std::string> installer; // content; nullopt: no file
    std::optional<std::string> confirm;   // confirm file text; nullopt: none
    // State set before ComputeState; the rows that expect it unchanged (DownloadInterrupted,
    // DownloadInProgress) show which states the computation keeps.
    ProductState before;
    ProductState expected;
    // GetBytesDownloaded after the call: the installer's size when it is kept as a partial
    // download, and 0 when it is verified or absent; for example "12345" without a confirm file
    // gives 5.
    std::int64_t expectedBytes;
    // Whether the confirm file still exists afterwards; checked only for rows that write one, and
    // false in every row whose confirm file is rejected.
    bool confirmKept;
};

// Builds confirm text in the layout WriteConfirmFile produces, with the size as a quoted string so
// rows can put malformed sizes in it; the checksum "x" still yields InstallerAvailable in the
// Verified row, so the size is what the rows vary.
std::string Confirm(const std::string& size)
{
    return "{\n    \"size\": \"" + size + "\",\n    \"checksum\": \"x\",\n    \"extension\": \".dmg\"\n}\n";
}

// One case per row.
// clang-format off
const StateCase StateCases[] = {
    {"LatestDoesNotParse", "1.0", "x", std::string("12345"), Confirm("5"), ProductState::Error, ProductState::Unknown, 0, true},
    {"InstalledNewer", "2.0", "1.9", std::nullopt, std::nullopt, ProductState::Error, ProductState::UpToDate, 0, false},
    {"InstalledEqual", "1.2.3", "1.2.3", std::nullopt, std::nullopt, ProductState::Error, ProductState::UpToDate, 0, false},
    {"NoInstaller", "0.0", "1.0", std::nullopt, std::nullopt, ProductState::Error, ProductState::UpdateNeeded, 0, false},
    {"UnverifiedInstaller", "0.0", "1.0", std::string("12345"), std::nullopt, ProductState::Error, ProductState::DownloadPaused, 5, false},
    {"InterruptedStays", "0.0", "1.0", std::string("12345"), std::nullopt, ProductState::DownloadInterrupted, ProductState::DownloadInterrupted, 5, false},
    {"Verified", "0.0", "1.0", std::string("12345"), Confirm("5"), ProductState::Error, ProductState::InstallerAvailable, 0, true},
    {"VerifiedWithBlanks", "0.0", "1.0", std::string("12345"), Confirm(" 5 "), ProductState::Error, ProductState::InstallerAvailable, 0, true},
    {"EmptyInstallerNeverAvailable", "0.0", "1.0", std::string(""), Confirm("0"), ProductState::Error, ProductState::DownloadPaused, 0, false},
    {"SizeDiffers", "0.0", "1.0", std::string("12345"), Confirm("6"), ProductState::Error, ProductState::DownloadPaused, 5, false},
    {"SizeNegative", "0.0", "1.0", std::string("12345"), Confirm("-5"), ProductState::Error, ProductState::DownloadPaused, 5, false},
    {"SizeNotANumber", "0.0", "1.0", std::string("12345"), Confirm("5abc"), ProductState::Error, ProductState::DownloadPaused, 5, false},
    {"SizeTooLarge", "0.0", "1.0", std::string("12345"), Confirm("99999999999999999999"), ProductState::Error, ProductState::DownloadPaused, 5, false},
    {"VerifiedWithPlus", "0.0", "1.0", std::string("12345"), Confirm("+5"), ProductState::Error, ProductState::InstallerAvailable, 0, true},
    {"SizeBlankInside", "0.0", "1.0", std::string("12345"), Confirm("5 5"), ProductState::Error, ProductState::DownloadPaused, 5, false},
    {"SizePast63Bits", "0.0", "1.0", std::string("12345"), Confirm("18446744073709551615"), ProductState::Error, ProductState::DownloadPaused, 5, false},
    {"SizeMissing", "0.0", "1.0", std::string("12345"), std::string("{\"checksum\": \"x\"}"), ProductState::DownloadInterrupted, ProductState::DownloadInterrupted, 5, false},
    {"ConfirmNotJson", "0.0", "1.0", std::string("12345"), std::string("size=5"), ProductState::Error, ProductState::DownloadPaused, 5, false},
    {"DownloadInProgressUntouched", "0.0", "1.0", std::string("12345"), Confirm("5"), ProductState::DownloadInProgress, ProductState::DownloadInProgress, 0, true},
};
// clang-format on

class ComputeStateTest : public ::testing::TestWithParam<StateCase>
{};

} // namespace

TEST_P(ComputeStateTest, StateBytesAndConfirmFile)
{
    const StateCase& c = GetParam();
    TempDir dir;
    TestSupport::LogCapture log;
    const std::string path = dir / "Product.dmg";
    // Each file is written only when the row gives content, so the absence of either is a case of
    // its own.
    if (c.installer)
        dir.Write("Product.dmg", *c.installer);
    if (c.confirm)
        dir.Write("Product.dmg.confirm", *c.confirm);

    // The path must be set before ComputeState looks for files, and SetState gives the starting
    // state that the computation may keep or replace.
    Installer installer;
    installer.SetUrlAndPath("http://example.invalid/Product.dmg", path);
    installer.SetState(c.before);
    installer.ComputeState(c.installed, c.latest);

    // Worked row SizeDiffers: a 5-byte file with confirm size 6 counts as an unverified partial
    // download (DownloadPaused, 5 bytes), and its confirm file is removed.
    EXPECT_EQ(installer.GetState(), c.expected);
    EXPECT_EQ(installer.GetBytesDownloaded(), c.expectedBytes);
    if (c.confirm)
    {
        EXPECT_EQ(fs::exists(path + ".confirm"), c.confirmKept);
    }
    // The parse failure is logged with the confirm path followed directly by an opening
    // parenthesis; only this row checks the log.
    if (std::string(c.name) == "ConfirmNotJson")
    {
        EXPECT_TRUE(log.Contains("Error reading confirm file " + path + ".confirm("));
    }
}

// The last argument names each instance after its row, so row names must stay unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ComputeStateTest, ::testing::ValuesIn(StateCases),
                         [](const ::testing::TestParamInfo<StateCase>& info) { return std::string(info.param.name); });

TEST(InstallerStateTest, ConfirmedSizesOfTwoGibibytesAndMoreAreRecognised)
{
    // Sparse files: no disk space is used.
    TempDir dir;
    // 2^31 = 2147483648 is one past the largest 32-bit signed value, and 2^32 + 5 = 4294967301
    // exceeds any 32-bit value, so both the confirmed size and the file size must be handled in 64
    // bits.
    for (const std::int64_t size : {std::int64_t(1) << 31, (std::int64_t(1) << 32) + 5})
    {
        const std::string path = dir / "Big.dmg";
        // Writing an empty file and then truncating it upward gives the wanted size without
        // writing content; it also resets the file for the second size.
        dir.Write("Big.dmg", "");
        ASSERT_EQ(::truncate(path.c_str(), size), 0);
        dir.Write("Big.dmg.confirm", Confirm(std::to_string(size)));
        Installer installer;
        installer.SetUrlAndPath("u", path);
        installer.ComputeState("1.0", "2.0");
        EXPECT_EQ(installer.GetState(), ProductState::InstallerAvailable) << size;
        EXPECT_TRUE(fs::exists(path + ".confirm"));
    }
}

TEST(InstallerStateTest, InstallerPathThatIsAFolderDoesNotEscape)
{
    TempDir dir;
    Installer installer;
    // A path ending in a slash names no file (see WhatNamesAFile), so it counts as no installer:
    // UpdateNeeded with 0 bytes.
    installer.SetUrlAndPath("http://example.invalid/", dir.Path() + "/");
    installer.ComputeState("1.0", "2.0");
    EXPECT_EQ(installer.GetState(), ProductState::UpdateNeeded);
    EXPECT_EQ(installer.GetBytesDownloaded(), 0);

    // A folder is no installer, whatever its name.
    fs::create_directories(dir / "Product.dmg");
    // The name looks like an installer, but the directory there must not be measured or taken as a
    // download.
    installer.SetUrlAndPath("u", dir / "Product.dmg");
    installer.ComputeState("1.0", "2.0");
    EXPECT_EQ(installer.GetState(), ProductState::UpdateNeeded);
    EXPECT_EQ(installer.GetBytesDownloaded(), 0);
}

TEST(InstallerStateTest, PathThatNamesNoFileLeavesEverythingBesideItAlone)
{
    // The download folder itself and the names "." and ".." inside it: the
    // confirm file beside such a path (outside the folder for the first)
    // must be neither read nor removed. A name holding a NUL is cut there by
    // the system, its confirm file too: both would be the file planted at
    // the cut.
    TempDir dir;
    const std::string folder = dir / "downloads";
    fs::create_directories(folder);
    const std::string stale = Confirm("1");
    // Each pair holds a path that names no file and the path that appending ".confirm" to it would
    // give; the NUL string has length 17, so ".dmg" is kept after the NUL byte.
    const std::pair<std::string, std::string> cases[] = {
        {folder, folder + ".confirm"},
        {folder + "/", folder + "/.confirm"},
        {folder + "/.", folder + "/..confirm"},
        {folder + "/..", folder + "/...confirm"},
        {folder + std::string("/Product.zip\0.dmg", 17), folder + "/Product.zip"},
    };
    for (const auto& [path, confirm] : cases)
    {
        TestSupport::LogCapture log;
        {
            // The stream is a temporary, so it is flushed and closed before ComputeState runs.
            std::ofstream(confirm) << stale;
        }
        Installer installer;
        installer.SetUrlAndPath("u", path);
        // DownloadInterrupted is kept when an installer exists (row InterruptedStays), so ending
        // at UpdateNeeded shows that the path was treated as naming no installer.
        installer.SetState(ProductState::DownloadInterrupted);
        installer.ComputeState("1.0", "2.0");
        EXPECT_EQ(installer.GetState(), ProductState::UpdateNeeded) << path;
        EXPECT_EQ(installer.GetBytesDownloaded(), 0) << path;
        EXPECT_EQ(ReadFile(confirm), stale) << path;
        // The stale file must be neither read nor removed, and no message mentioning a confirm
        // file may be logged.
        EXPECT_FALSE(log.Contains("confirm file")) << log.All();
        fs::remove(confirm);
    }
}

TEST(InstallerStateTest, StatusQueryThatFailsIsLoggedAndCountsAsMissing)
{
    // A file name that is legal but too long once ".confirm" is appended,
    // and one too long on its own: the status query raises an error.
    TempDir dir;
    // 250 + 4 = 254 bytes; with ".confirm" the name becomes 262 bytes, while the first case's name
    // is 304 bytes.
    const std::string longName = std::string(250, 'n') + ".dmg";
    const std::string present = dir.Write(longName, "12345");
    struct Case
    {
        std::string path;
        ProductState expected;
        std::int64_t bytes;
    };
    // A failed status query counts as a missing file: with the installer unknown the result is
    // UpdateNeeded, and with only the confirm file unknown the installer is a partial download of
    // 5 bytes.
    const Case cases[] = {
        {dir / (std::string(300, 'x') + ".dmg"), ProductState::UpdateNeeded, 0}, // installer not known to exist
        {present, ProductState::DownloadPaused, 5},                              // installer found, confirm not
    };
    for (const auto& c : cases)
    {
        TestSupport::LogCapture log;
        Installer installer;
        installer.SetUrlAndPath("u", c.path);
        installer.ComputeState("1.0", "2.0");
        EXPECT_EQ(installer.GetState(), c.expected) << c.path.size();
        EXPECT_EQ(installer.GetBytesDownloaded(), c.bytes) << c.path.size();
        EXPECT_TRUE(log.Contains("| warning | Failed to check file existence. (")) << log.All();
    }
}

TEST(InstallerStateTest, DeeplyNestedConfirmFileIsAnUnreadableOne)
{
    TempDir dir;
    TestSupport::LogCapture log;
    const std::string path = dir.Write("Product.dmg", "12345");
    // 400000 bytes of nested brackets are rejected by the JSON reader; the result matches the
    // ConfirmNotJson row, including removal of the confirm file and the logged error.
    dir.Write("Product.dmg.confirm", std::string(200000, '[') + std::string(200000, ']'));
    Installer installer;
    installer.SetUrlAndPath("u", path);
    installer.ComputeState("1.0", "2.0");
    EXPECT_EQ(installer.GetState(), ProductState::DownloadPaused);
    EXPECT_EQ(installer.GetBytesDownloaded(), 5);
    EXPECT_FALSE(fs::exists(path + ".confirm"));
    EXPECT_TRUE(log.Contains("Error reading confirm file " + path + ".confirm(")) << log.All();
}

TEST(InstallerStateTest, InitTakesEverythingAndComputesTheState)
{
    TempDir dir;
    const std::string path = dir.Write("Product.zip", "abc");
    Installer installer;
    EXPECT_EQ(installer.GetState(), ProductState::Error);
    EXPECT_EQ(installer.GetProgress(), -1.0);
    // Init takes the key, URL, path, uninstaller path, starting state and both versions, then
    // computes the state itself: "1.0" is older than "1.1" and the 3-byte file has no confirm
    // file, so the result is DownloadPaused with 3 bytes.
    installer.Init({"SKU1", "soft"}, "http://host/Product.zip", path, "/opt/uninstall.sh", ProductState::Error, "1.0",
                   "1.1");
    EXPECT_TRUE(installer.IsInitialised());
    EXPECT_EQ(installer.GetKey(), (ProductKey{"SKU1", "soft"}));
    EXPECT_EQ(installer.GetUrl(), "http://host/Product.zip");
    EXPECT_EQ(installer.GetUninstallerPath(), "/opt/uninstall.sh");
    EXPECT_EQ(installer.GetState(), ProductState::DownloadPaused);
    EXPECT_EQ(installer.GetBytesDownloaded(), 3);
    EXPECT_EQ(installer.GetConfirmFilePath(), path + ".confirm");

    const Installer copy(installer);
    EXPECT_EQ(copy.GetState(), ProductState::DownloadPaused);
    EXPECT_EQ(copy.GetPath(), path);
}

TEST(InstallerStateTest, ConfirmFileTextIsExact)
{
    TempDir dir;
    const std::string path = dir.Write("Product.dmg", "hello");
    Installer installer;
    installer.SetUrlAndPath("u", path);
    installer.SetState(ProductState::DownloadInProgress);
    // Empty arguments make it write the file's size (5 for "hello"), a checksum for that content
    // and the extension taken from the path.
    installer.WriteConfirmFile("", "");
    EXPECT_EQ(ReadFile(path + ".confirm"), "{\n"
                                           "    \"size\": \"5\",\n"
                                           "    \"checksum\": \"5d41402abc4b2a76b9719d911017c592\",\n"
                                           "    \"extension\": \".dmg\"\n"
                                           "}\n");
    EXPECT_EQ(installer.GetState(), ProductState::DownloadInProgress);

    // Given values are written as passed, even an extension that differs from the path's.
    installer.WriteConfirmFile("given", ".zip");
    EXPECT_NE(ReadFile(path + ".confirm").find("\"checksum\": \"given\""), std::string::npos);
    EXPECT_NE(ReadFile(path + ".confirm").find("\"extension\": \".zip\""), std::string::npos);

    // What a later run reads back: verified.
    installer.SetState(ProductState::Error);
    installer.ComputeState("0.0", "1.0");
    EXPECT_EQ(installer.GetState(), ProductState::InstallerAvailable);
}

TEST(InstallerStateTest, ConfirmFileOfAMissingInstaller)
{
    TempDir dir;
    Installer installer;
    installer.SetUrlAndPath("u", dir / "gone.pkg");
    // With no installer the size is 0 and the checksum empty, while the extension still comes from
    // the path.
    installer.WriteConfirmFile("", "");
    EXPECT_EQ(ReadFile(dir / "gone.pkg.confirm"),
              "{\n    \"size\": \"0\",\n    \"checksum\": \"\",\n    \"extension\": \".pkg\"\n}\n");
}

TEST(InstallerStateTest, UnwritableConfirmFileThrowsAndLeavesNothing)
{
    TempDir dir;
    Installer installer;
    installer.SetUrlAndPath("u", dir / "no-such-folder/Product.dmg");
    // The failure surfaces as the property tree JSON writer's exception, and the missing folder is
    // not created on the way.
    EXPECT_THROW(installer.WriteConfirmFile("", ""), boost::property_tree::json_parser::json_parser_error);
    EXPECT_FALSE(fs::exists(dir / "no-such-folder"));
}

TEST(InstallerStateTest, WhatNamesAFile)
{
    struct Case
    {
        const char* label;
        std::string path;
        bool namesAFile;
    };
    // Rejected are the empty path, a trailing slash, a final "." or "..", and the control bytes
    // tried (NUL, 0x01, tab, newline, 0x1f) or 0x7f anywhere, folders included; hidden names,
    // "...", blanks, tilde and bytes from 0x80 up pass. The NUL string has length 23, so the bytes
    // after the NUL are kept.
    const Case cases[] = {
        {"plain", "/tmp/a/Product.dmg", true},
        {"bare name", "Product.dmg", true},
        {"hidden", "/tmp/a/.hidden", true},
        {"three dots", "/tmp/a/...", true},
        {"blank, tilde, UTF-8, high byte", "/tmp/a/Set up~caf\xC3\xA9\x80.dmg", true},
        {"trailing slash", "/tmp/a/", false},
        {"empty", "", false},
        {"dot", "/tmp/a/.", false},
        {"dot dot", "/tmp/a/..", false},
        {"NUL", std::string("/tmp/a/Product.zip\0.dmg", 23), false},
        {"0x01", "/tmp/a/Product\x01.dmg", false},
        {"tab", "/tmp/a/Product\t.dmg", false},
        {"newline", "/tmp/a/Product.dmg\n", false},
        {"0x1f", "\x1fProduct.dmg", false},
        {"DEL", "/tmp/a/Product.dmg\x7f", false},
        {"control byte in a folder", "/tmp/a\x01/Product.dmg", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NamesAFile(c.path), c.namesAFile) << c.label;
}

TEST(InstallerStateTest, PathExtensionTable)
{
    // The extension is the last dot-led part of the final name, with its case kept; a dot in a
    // folder name does not count, and ".", ".." and a trailing slash give none.
    const std::pair<const char*, const char*> cases[] = {
        {"/tmp/a/Product.dmg", ".dmg"},
        {"/tmp/a/archive.tar.zip", ".zip"},
        {"/tmp/a/noext", ""},
        {"/tmp/a.b/noext", ""},
        {"/tmp/a/.", ""},
        {"/tmp/a/..", ""},
        {"/tmp/a/", ""},
        {"Product.PKG", ".PKG"},
    };
    for (const auto& [path, extension] : cases)
        EXPECT_EQ(PathExtension(path), extension) << path;
}
