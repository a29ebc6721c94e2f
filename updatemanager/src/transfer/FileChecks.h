#pragma once

#include <cstdint>
#include <string>

namespace Tolmera::UpdateManager
{

/// Size in bytes of a regular file; 0 when the path is missing, is not a
/// regular file or cannot be examined.
std::int64_t FileSize(const std::string& path);

/// A size written as text (the resources server's "size", a confirm file's
/// "size"): an unsigned decimal number with optional white space around it;
/// 0 for anything else, a minus sign included. A number too large for 64
/// bits gives the largest value, not 0: it is a size, only no file's, so a
/// download refuses it and no installer on disk matches it.
std::uint64_t ParseSize(const std::string& text);

/// MD5 of the whole file as 32 lowercase hexadecimal digits; "" when the
/// path is missing or cannot be examined. An existing file that cannot be
/// opened gives the digest of no bytes.
std::string Md5OfFile(const std::string& path);

} // namespace Tolmera::UpdateManager
