#pragma once

#include <cstdint>
#include <string>

namespace Tolmera::UpdateManager
{

/// The size and free space of a file system, as statvfs(2) gives them.
struct DiskSpace
{
    bool known = false;         ///< statvfs(2) answered
    std::int64_t size = 0;      ///< bytes in all
    std::int64_t available = 0; ///< bytes free to a writer without privileges
};

/// The space of the file system that holds `path` (a folder, or a file).
DiskSpace DiskSpaceAt(const std::string& path);

} // namespace Tolmera::UpdateManager
