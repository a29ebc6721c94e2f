/*
 * Decides whether the running system fits a product's limits: the 64-bit requirement is checked
 * against uname's machine name, and the version limits against OsVersionString parsed by
 * ParseVersion. OsVersionString takes the version from the platform call first and otherwise from
 * the ProductVersion string of a plist. An exception while reading or parsing the version makes
 * the version 0, and a version of 0 lets every version limit pass.
 */
#include "updatemanager/src/OsSupport.h"

#include "basictools/CLog.h"
#include "basictools/PlistFile.h"
#include "platform/OsVersion.h"
#include "updatemanager/src/Version.h"

#include <sys/utsname.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace Tolmera::UpdateManager
{

namespace
{
const char* const Category = LogCategory::UpdateManager;
const char* const VersionKey = "ProductVersion";

bool IsX86_64Machine()
{
    struct utsname names;
    if (uname(&names) != 0)
        return false;
    return std::strcmp(names.machine, "x86_64") == 0;
}

std::uint64_t RunningOsVersion()
{
    try
    {
        return ParseVersion(OsVersionString());
    }
    catch (const std::exception& e)
    {
        // A version file without a usable version is an unknown version.
        Logger().Log(Category, LogLevel::Error, "IsOsSupported: ", e.what());
        return 0;
    }
}
} // namespace

bool IsOsSupported(const ProductInfo& info)
{
    // When only64Bit is set, any machine whose uname name is not exactly "x86_64" is rejected, and
    // so is any case where uname fails.
    if (info.only64Bit && !IsX86_64Machine())
        return false;

    const std::uint64_t os = RunningOsVersion();
    // An unknown version is not held against the product, so it counts as supported.
    if (os == 0)
        return true;

    bool ok = true;
    if (!info.platformMinVersion.empty())
        ok = os >= ParseVersion(info.platformMinVersion);
    // ".65535" is appended so that every release under the maximum fits: a maximum of "10.15" is
    // compared as "10.15.65535", and running 10.15.7 therefore passes.
    if (!info.platformMaxVersion.empty())
        ok = ok && os <= ParseVersion(info.platformMaxVersion + ".65535");
    return ok;
}

std::string OsVersionString()
{
    Platform::OperatingSystemVersion version;
    if (Platform::GetOperatingSystemVersion(version))
        return std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
               std::to_string(version.patch);

    // This is the fallback when the platform call fails; an unusable file gives "" instead of
    // throwing.
    const PlistFile plist(Platform::SystemVersionFilePath());
    if (!plist.IsUsable())
        return std::string();
    const rapidxml::xml_node<>* node = plist.FindValueNode(VersionKey);
    if (!node)
        throw std::out_of_range(std::string(VersionKey) + " not found");
    // rapidxml's name() is the element's tag, so the value must sit in a <string> element.
    if (std::string(node->name(), node->name_size()) != "string")
        throw std::invalid_argument(std::string(VersionKey) + " is not a string");
    return std::string(node->value(), node->value_size());
}

} // namespace Tolmera::UpdateManager
