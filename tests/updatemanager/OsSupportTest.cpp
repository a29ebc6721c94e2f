/*
 * Checks how the update manager reads the macOS version from a property-list file and whether a
 * product's OS limits admit this machine. Each test points the platform's system version file at a
 * fixture in a temporary folder. To make the version unknown, a test points it at a path that does
 * not exist instead. TearDown resets the path after every test. OsVersionString reads the version,
 * and IsOsSupported combines it with a ProductInfo's minimum, maximum and 64-bit-only fields.
 */
#include "updatemanager/src/OsSupport.h"

#include "platform/OsVersion.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PlistText.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <cstring>
#include <stdexcept>

using namespace Tolmera::UpdateManager;
using TestSupport::TempDir;
namespace Platform = Tolmera::Platform;

namespace
{
// valueElement is inserted as the raw ProductVersion value element, so a test can supply a
// non-string element such as an integer.
std::string VersionPlist(const std::string& valueElement)
{
    return TestSupport::PlistText("  <key>ProductName</key>\n  <string>Mac OS X</string>\n"
                                  "  <key>ProductVersion</key>\n  " +
                                  valueElement + "\n");
}

bool MachineIsX86_64()
{
    // A failed uname call counts as not x86_64, so the 64-bit expectations then require a
    // rejection.
    struct utsname names;
    return uname(&names) == 0 && std::strcmp(names.machine, "x86_64") == 0;
}
} // namespace

/// Points the system version file at a fixture for the test's duration.
class OsSupportTest : public ::testing::Test
{
protected:
    // An empty path restores the default location, which
    // PlatformReportsNoVersionNumbersAndTheSystemFile expects even when it runs after other tests.
    void TearDown() override { Platform::SetSystemVersionFilePath(""); }

    void UseVersionFile(const std::string& content)
    {
        Platform::SetSystemVersionFilePath(dir.Write("SystemVersion.plist", content));
    }

    void UseOsVersion(const std::string& version)
    {
        // An empty version selects a missing file, which is how these tests make the OS version
        // unknown.
        if (version.empty())
            Platform::SetSystemVersionFilePath(dir / "absent.plist");
        else
            UseVersionFile(VersionPlist("<string>" + version + "</string>"));
    }

    // Only the fields IsOsSupported reads are set; the rest keep ProductInfo's defaults.
    static ProductInfo Limits(const std::string& min, const std::string& max, bool only64 = false)
    {
        ProductInfo info;
        info.platformMinVersion = min;
        info.platformMaxVersion = max;
        info.only64Bit = only64;
        return info;
    }

    TempDir dir;
};

TEST_F(OsSupportTest, PlatformReportsNoVersionNumbersAndTheSystemFile)
{
    Platform::OperatingSystemVersion version;
    // No numeric version is reported here, so beyond this only the path getter and setter are
    // checked.
    EXPECT_FALSE(Platform::GetOperatingSystemVersion(version));
    EXPECT_EQ("/System/Library/CoreServices/SystemVersion.plist", Platform::SystemVersionFilePath());
    Platform::SetSystemVersionFilePath("/x.plist");
    EXPECT_EQ("/x.plist", Platform::SystemVersionFilePath());
}

TEST_F(OsSupportTest, OsVersionStringReadsTheVersionFile)
{
    UseVersionFile(VersionPlist("<string>10.14.6</string>"));
    EXPECT_EQ("10.14.6", OsVersionString());

    Platform::SetSystemVersionFilePath(dir / "absent.plist");
    EXPECT_EQ("", OsVersionString());

    // A plist whose root is not a dictionary yields an empty string rather than an exception, like
    // a missing file.
    UseVersionFile("<plist><array/></plist>");
    EXPECT_EQ("", OsVersionString());
}

TEST_F(OsSupportTest, OsVersionStringFailsWithoutAStringVersion)
{
    UseVersionFile("<plist><dict><key>ProductName</key><string>Mac OS X</string></dict></plist>");
    try
    {
        OsVersionString();
        FAIL() << "no exception";
    }
    catch (const std::out_of_range& e)
    {
        EXPECT_STREQ("ProductVersion not found", e.what());
    }

    // A ProductVersion key that exists but is not a string raises a different exception type than
    // a missing key.
    UseVersionFile(VersionPlist("<integer>10</integer>"));
    try
    {
        OsVersionString();
        FAIL() << "no exception";
    }
    catch (const std::invalid_argument& e)
    {
        EXPECT_STREQ("ProductVersion is not a string", e.what());
    }
}

TEST_F(OsSupportTest, VersionLimits)
{
    struct Case
    {
        std::string os, min, max;
        bool supported;
    };
    // An empty or unparsable OS version is supported whatever the limits, and an empty limit is
    // ignored. A maximum of "10" admits 10.15.0 but not 11.0.1. An unparsable maximum rejects,
    // while an unparsable minimum does not.
    const Case cases[] = {
        {"10.14.6", "10.9", "10.14", true},
        {"10.14.6", "", "10.13", false},
        {"10.14.6", "10.15", "", false},
        {"10.14.6", "10.14.6", "10.14.6", true},
        {"10.14.6", "10.14.7", "", false},
        {"10.15.0", "", "10.15", true},
        {"10.15.0", "", "10", true},
        {"11.0.1", "", "10", false},
        {"10.14.6", "", "", true},
        {"10.14.6", "garbage", "", true},
        {"10.14.6", "", "garbage", false},
        {"", "99.0", "1.0", true},
        {"not.a.version", "99.0", "1.0", true},
    };
    for (const auto& c : cases)
    {
        UseOsVersion(c.os);
        EXPECT_EQ(c.supported, IsOsSupported(Limits(c.min, c.max))) << c.os << " min " << c.min << " max " << c.max;
    }
}

TEST_F(OsSupportTest, SixtyFourBitOnlyNeedsAnX86_64Machine)
{
    const bool x86_64 = MachineIsX86_64();
    UseOsVersion("10.14.6");
    EXPECT_EQ(x86_64, IsOsSupported(Limits("10.9", "10.14", true)));
    // The 64-bit rule adds to the version limits: a minimum above the OS version rejects whatever
    // the machine is.
    EXPECT_FALSE(IsOsSupported(Limits("10.15", "", true)));
    UseOsVersion("");
    EXPECT_EQ(x86_64, IsOsSupported(Limits("99.0", "", true)));
}

TEST_F(OsSupportTest, VersionFileWithoutStringVersionCountsAsUnknown)
{
    TestSupport::LogCapture log;
    UseVersionFile(VersionPlist("<integer>10</integer>"));
    // IsOsSupported catches the exception that OsVersionString raises, logs its message under its
    // own name and treats the version as unknown, so even impossible limits pass.
    EXPECT_TRUE(IsOsSupported(Limits("99.0", "1.0")));
    EXPECT_TRUE(log.Contains("IsOsSupported: ProductVersion is not a string"));
}
