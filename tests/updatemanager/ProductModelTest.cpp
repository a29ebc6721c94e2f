/*
 * Pins the update manager's product data model: state texts and families, parsing of version
 * strings into a packed 64-bit number, ProductKey ordering, and how a ProductDescriptor picks its
 * uninstaller. Tables pair each input with its expected result, so every state and parse rule is
 * checked case by case. ResolveUninstaller is tested against real files in a temporary folder,
 * because it checks which listed paths exist.
 */
#include "tests/support/TempDir.h"
#include "updatemanager/src/ProductDescriptor.h"
#include "updatemanager/src/ProductInfo.h"
#include "updatemanager/src/ProductState.h"
#include "updatemanager/src/Version.h"

#include <gtest/gtest.h>

using namespace Tolmera::UpdateManager;

namespace
{

/// Every state with the text the log and the window show for it and the
/// family of operations it belongs to, written out per state rather than
/// derived from the numbering.
enum class Family
{
    None,
    Download,
    Install,
    Uninstall
};

struct StateCase
{
    ProductState state;
    const char* text;
    Family family;
};

// Seventeen entries, one per state; the 17 in NotAState is the first value past them.
const StateCase AllStates[] = {
    {Unknown, "unknown", Family::None},
    {UpToDate, "up-to-date", Family::None},
    {UpdateNeeded, "update needed", Family::None},
    {WaitingForOtherDownloads, "waiting for other downloads", Family::None},
    {DownloadInProgress, "download in progress", Family::Download},
    {DownloadPaused, "download paused", Family::Download},
    {DownloadInterrupted, "download interrupted", Family::Download},
    {DownloadError, "download error", Family::Download},
    {InstallerAvailable, "installer available", Family::None},
    {InstallerStart, "installer start", Family::Install},
    {InstallInProgress, "install in progress", Family::Install},
    {InstallComplete, "install complete", Family::Install},
    {UninstallerStart, "uninstaller start", Family::Uninstall},
    {UninstallInProgress, "uninstall in progress", Family::Uninstall},
    {UninstallComplete, "uninstall complete", Family::Uninstall},
    {OsNotSupported, "latest update doesn't support this OS", Family::None},
    {Error, "error", Family::None},
};

// Values no state has: below the first, just past the last, far off.
const int NotAState[] = {-1, 17, 1000};

// StateToString also takes a plain int, and values outside the states give a fixed error text
// instead of failing.
TEST(ProductState, TextsOfAllStates)
{
    for (const StateCase& c : AllStates)
        EXPECT_EQ(StateToString(c.state), c.text) << c.text;
    for (int value : NotAState)
        EXPECT_EQ(StateToString(value), "<error state unknown>") << value;
}

// Only the listed families match. WaitingForOtherDownloads and InstallerAvailable fall in no
// family, while DownloadError counts as a download state.
TEST(ProductState, FamiliesOfAllStates)
{
    for (const StateCase& c : AllStates)
    {
        EXPECT_EQ(IsDownloadState(c.state), c.family == Family::Download) << c.text;
        EXPECT_EQ(IsInstallState(c.state), c.family == Family::Install) << c.text;
        EXPECT_EQ(IsUninstallState(c.state), c.family == Family::Uninstall) << c.text;
    }
    for (int value : NotAState)
    {
        EXPECT_FALSE(IsDownloadState(value)) << value;
        EXPECT_FALSE(IsInstallState(value)) << value;
        EXPECT_FALSE(IsUninstallState(value)) << value;
    }
}

// Up to four dot-separated parts fill four 16-bit groups, leftmost highest; a fifth part onward is
// ignored even if it is not a number. Fewer than two parts, empty parts, spaces, a trailing
// non-digit or a part above 65535 give 0. A leading sign is accepted and -1 wraps to ffff, so
// "1.-1" becomes 0x0001ffff00000000; 1117 becomes 0x045d.
TEST(Version, ParseTable)
{
    // Expected numbers in hex, one 16-bit group per version part.
    const std::vector<std::pair<std::string, std::uint64_t>> cases = {
        {"1.2", 0x0001'0002'0000'0000},
        {"10.14.6", 0x000a'000e'0006'0000},
        {"2.0.1.1117", 0x0002'0000'0001'045d},
        {"2.0.1.1117.5", 0x0002'0000'0001'045d},
        {"+1.2", 0x0001'0002'0000'0000},
        {"1.-1", 0x0001'ffff'0000'0000},
        {"-0.1", 0x0000'0001'0000'0000},
        {"65535.65535.65535.65535", 0xffff'ffff'ffff'ffff},
        {"0.0", 0},
        {"1", 0},
        {"", 0},
        {"1..2", 0},
        {"1.", 0},
        {".1", 0},
        {"1.2b", 0},
        {"1.65536", 0},
        {" 1.2", 0},
        {"1.2 ", 0},
        {"1. 2", 0},
        {"not_installed", 0},
        {"1.+", 0},
        {"1.2.3.x", 0},
        {"1.2.3.4.x", 0x0001'0002'0003'0004},
        {"99999999999999999999.1", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseVersion(c.first), c.second) << "'" << c.first << "'";
}

// Keys order by SKU first and then by type, each compared byte by byte. So "A" sorts before "AB",
// and a byte above 0x7f sorts after "Z".
TEST(ProductKeyOrder, BytewisePairOrder)
{
    const ProductKey a("A", "soft"), ab("AB", "firmware"), b("B", "firmware"), af("A", "firmware");
    EXPECT_LT(a, ab);
    EXPECT_LT(ab, b);
    EXPECT_LT(af, a);
    EXPECT_LT(ProductKey("Z", "soft"), ProductKey("\xe9", "soft")) << "bytes compare unsigned";
    EXPECT_EQ(ProductKey("A", "soft"), a);
    EXPECT_NE(af, a);
}

// exists says which listed uninstaller paths get a real file; index is the position
// ResolveUninstaller should report.
struct UninstallerCase
{
    std::vector<bool> exists;
    std::string minVersion;
    std::string installed;
    bool found;
    std::size_t index;
};

TEST(ProductDescriptor, ResolveUninstallerTable)
{
    // The first existing path wins, and when none is found, found is false with index 0. A
    // non-empty minimum is compared with the installed version: it fails for "1.9.9" and
    // "not_installed" even when the file exists, and passes for "2.0" and "2.1".
    const std::vector<UninstallerCase> cases = {
        {{false, true, true}, "", "1.0", true, 1},  {{true, true}, "", "1.0", true, 0},
        {{false, false}, "", "1.0", false, 0},      {{true}, "2.0", "1.9.9", false, 0},
        {{true}, "2.0", "not_installed", false, 0}, {{true}, "2.0", "2.0", true, 0},
        {{false, true}, "2.0", "2.1", true, 1},     {{}, "", "1.0", false, 0},
    };
    TestSupport::TempDir dir;
    for (std::size_t n = 0; n < cases.size(); ++n)
    {
        const auto& c = cases[n];
        ProductDescriptor d("SKU", "soft", "Name", c.installed, "");
        d.uninstallerMinVersion = c.minVersion;
        for (std::size_t i = 0; i < c.exists.size(); ++i)
        {
            // The case number in the name keeps cases from finding each other's files in the
            // shared folder.
            const std::string name = "u" + std::to_string(n) + "_" + std::to_string(i);
            d.uninstallers.push_back(c.exists[i] ? dir.Write(name, "x") : dir / name);
        }
        // A stale index of 7 shows that ResolveUninstaller rewrites the index in every case,
        // including when nothing is found.
        d.uninstallerIndex = 7;
        d.ResolveUninstaller();
        EXPECT_EQ(d.uninstallerFound, c.found) << n;
        EXPECT_EQ(d.uninstallerIndex, c.index) << n;
    }
}

TEST(ProductDescriptor, FolderCountsAsFoundUninstaller)
{
    TestSupport::TempDir dir;
    ProductDescriptor d(ProductKey("S", "soft"), "N", "1.0", "");
    // A directory counts as present, so the second entry is chosen.
    d.uninstallers = {dir / "missing", dir.Path()};
    d.ResolveUninstaller();
    EXPECT_TRUE(d.uninstallerFound);
    EXPECT_EQ(d.GetUninstaller(), dir.Path());
}

TEST(ProductDescriptor, GetUninstaller)
{
    ProductDescriptor d(ProductKey("S", "soft"), "N", "1.0", "/dest");
    EXPECT_EQ(d.GetUninstaller(), "");
    d.uninstallers = {"a", "b"};
    // An index past the end falls back to the first entry rather than failing; an empty list gives
    // an empty path.
    d.uninstallerIndex = 5;
    EXPECT_EQ(d.GetUninstaller(), "a");
    d.uninstallerIndex = 1;
    EXPECT_EQ(d.GetUninstaller(), "b");
}

TEST(ProductDescriptor, DefaultsAndInfo)
{
    ProductDescriptor d("S", "firmware", "Name", "0.0", "/dest");
    EXPECT_EQ(d.key, ProductKey("S", "firmware"));
    EXPECT_TRUE(d.getResources);
    EXPECT_FALSE(d.uninstallerFound);
    EXPECT_TRUE(d.properties.empty());
    ProductInfo info;
    EXPECT_EQ(info.size, 0u);
    EXPECT_EQ(info.majorVersion, 0);
    EXPECT_FALSE(info.only64Bit);
    EXPECT_TRUE(info.getResources);
    // ProductInfo derives from ProductDescriptor. Assigning through the base reference copies only
    // the descriptor part, so installFolder arrives while latestVersion stays empty.
    static_cast<ProductDescriptor&>(info) = d;
    EXPECT_EQ(info.installFolder, "/dest");
    EXPECT_EQ(info.latestVersion, "");
}

} // namespace
