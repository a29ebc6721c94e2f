/*
 * Reports that this platform cannot give version numbers directly, and serves the version file
 * path, which tests may redirect through one process-wide override.
 */
#include "platform/OsVersion.h"

namespace Tolmera::Platform
{

const char* const DefaultSystemVersionFilePath = "/System/Library/CoreServices/SystemVersion.plist";

namespace
{
std::string& OverriddenPath()
{
    // A function-local static, created on first use; an empty string means no override is set.
    static std::string path;
    return path;
}
} // namespace

bool GetOperatingSystemVersion(OperatingSystemVersion&)
{
    // No process-info interface that reports the version numbers here.
    return false;
}

std::string SystemVersionFilePath()
{
    const std::string& path = OverriddenPath();
    return path.empty() ? std::string(DefaultSystemVersionFilePath) : path;
}

void SetSystemVersionFilePath(const std::string& path)
{
    OverriddenPath() = path;
}

} // namespace Tolmera::Platform
