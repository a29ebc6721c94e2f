/*
 * Asks statvfs(2) about the file system that holds a path and turns its block counts into bytes.
 */
#include "updatemanager/src/transfer/DiskSpace.h"

#include <sys/statvfs.h>

namespace Tolmera::UpdateManager
{

DiskSpace DiskSpaceAt(const std::string& path)
{
    DiskSpace space;
    struct statvfs st = {};
    if (::statvfs(path.c_str(), &st) != 0)
        return space;
    space.known = true;
    // Counts are in f_frsize units: 1000 blocks of 4096 bytes give 4,096,000.
    space.size = static_cast<std::int64_t>(st.f_blocks) * static_cast<std::int64_t>(st.f_frsize);
    space.available = static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
    return space;
}

} // namespace Tolmera::UpdateManager
