#include "tests/support/TempDir.h"
#include "updatemanager/src/ProductDescriptor.h"
#include "updatemanager/src/ProductInfo.h"
#include "updatemanager/src/ProductState.h"
#include "updatemanager/src/Version.h"

#include <gtest/gtest.h>

using namespace Tolmera::UpdateManager;

namespace
{

TEST(ProductState, TextsOfAllStates)
{
    const std::vector<std::string> texts = {"unknown",
                                            "up-to-date",
                                            "update needed",
                                            "waiting for other downloads",
                                            "download in progress",
                                            "download paused",
                                            "download interrupted",
                                            "download error",
                                            "installer available",
                                            "installer start",
                                            "install in progress",
                                            "install complete",
                                            "uninstaller start",
                                            "uninstall in progress",
                                            "uninstall complete",
                                            "latest update doesn't support this OS",
                                            "error"};
    for (int s = 0; s < 17; ++s)
        EXPECT_EQ(StateToString(s), texts[s]) << s;
    for (int s : {-1, 17, 1000})
        EXPECT_EQ(StateToString(s), "<error state unknown>") << s;
}

TEST(ProductState, Ranges)
{
    for (int s = -1; s <= 17; ++s)
    {
        EXPECT_EQ(IsDownloadState(s), s >= 4 && s <= 7) << s;
        EXPECT_EQ(IsInstallState(s), s >= 9 && s <= 11) << s;
        EXPECT_EQ(IsUninstallState(s), s >= 12 && s <= 14) << s;
    }
}

constexpr std::uint64_t V(std::uint64_t a, std::uint64_t b, std::uint64_t c = 0, std::uint64_t d = 0)
{
    return (a << 48) | (b << 32) | (c << 16) | d;
}

TEST(Version, ParseTable)
{
    const std::vector<std::pair<std::string, std::uint64_t>> cases = {
        {"1.2", V(1, 2)},
        {"10.14.6", V(10, 14, 6)},
        {"2.0.1.1117", V(2, 0, 1, 1117)},
        {"2.0.1.1117.5", V(2, 0, 1, 1117)},
        {"+1.2", V(1, 2)},
        {"1.-1", V(1, 65535)},
        {"-0.1", V(0, 1)},
        {"65535.65535.65535.65535", ~std::uint64_t(0)},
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
        {"1.2.3.4.x", V(1, 2, 3, 4)},
        {"99999999999999999999.1", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseVersion(c.first), c.second) << "'" << c.first << "'";
}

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
    const std::vector<UninstallerCase> cases = {
        {{false, true, true}, "", "1.0", true, 1},
        {{true, true}, "", "1.0", true, 0},
        {{false, false}, "", "1.0", false, 0},
        {{true}, "2.0", "1.9.9", false, 0},
        {{true}, "2.0", "not_installed", false, 0},
        {{true}, "2.0", "2.0", true, 0},
        {{false, true}, "2.0", "2.1", true, 1},
        {{}, "", "1.0", false, 0},
    };
    TestSupport::TempDir dir;
    for (std::size_t n = 0; n < cases.size(); ++n)
    {
        const auto& c = cases[n];
        ProductDescriptor d("SKU", "soft", "Name", c.installed, "");
        d.uninstallerMinVersion = c.minVersion;
        for (std::size_t i = 0; i < c.exists.size(); ++i)
        {
            const std::string name = "u" + std::to_string(n) + "_" + std::to_string(i);
            d.uninstallers.push_back(c.exists[i] ? dir.Write(name, "x") : dir / name);
        }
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
    static_cast<ProductDescriptor&>(info) = d;
    EXPECT_EQ(info.installFolder, "/dest");
    EXPECT_EQ(info.latestVersion, "");
}

} // namespace
