#pragma once

#include <string>

namespace Tolmera::Platform
{

/// The running operating system's version numbers.
struct OperatingSystemVersion
{
    long major = 0;
    long minor = 0;
    long patch = 0;
};

/// Fills `version` with the running system's version numbers when the
/// system can report them directly, and returns whether it could. This
/// platform has no such interface, so callers fall back to the system
/// version file.
bool GetOperatingSystemVersion(OperatingSystemVersion& version);

/// "/System/Library/CoreServices/SystemVersion.plist", the system version
/// file, unless a test pointed it elsewhere.
std::string SystemVersionFilePath();

/// Points SystemVersionFilePath at another file (an empty path restores the
/// system's). For tests; not thread-safe.
void SetSystemVersionFilePath(const std::string& path);

/// The system's own version file path, whatever a test has set.
extern const char* const DefaultSystemVersionFilePath;

} // namespace Tolmera::Platform
