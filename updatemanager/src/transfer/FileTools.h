#pragma once

#include <cstdint>
#include <string>

namespace Tolmera::UpdateManager
{

/// Size in bytes of a regular file; 0 when the path is missing, is not a
/// regular file or cannot be examined.
std::int64_t FileSize(const std::string& path);

/// MD5 of the whole file as 32 lowercase hexadecimal digits; "" when the
/// path is missing or cannot be examined. An existing file that cannot be
/// opened gives the digest of no bytes.
std::string Md5OfFile(const std::string& path);

} // namespace Tolmera::UpdateManager
