#pragma once

#include <cstdint>
#include <string>

namespace Tolmera::UpdateManager
{

/// Converts a dotted version text into up to four 16-bit parts packed into
/// 64 bits, the first part highest. Fewer than two parts, or a part among
/// the first four that is not an optional sign and digits within 65535,
/// gives 0 (no valid version). "-n" gives 65536 - n modulo 65536.
std::uint64_t ParseVersion(const std::string& text);

} // namespace Tolmera::UpdateManager
