#pragma once

#include <string>

namespace Tolmera
{

/// How a copy ended.
enum class CopyOutcome
{
    Copied,
    ReadFailed,
    WriteFailed ///< also when a write took nothing
};

/// Copies what is left of the file open at `in` into `out` by read(2) and
/// write(2), again after an interruption, so it works between any two
/// filesystems (a copy inside the kernel may be refused there with "Invalid
/// cross-device link"). errno tells why after a failure.
CopyOutcome CopyAll(int in, int out);

/// Copies the file `from` into a new file `to`, which must not exist yet,
/// with the permission bits of `from`, between any two filesystems. A copy
/// that fails removes what it made of `to`. Throws std::system_error, whose
/// text names the paths.
void CopyFile(const std::string& from, const std::string& to);

} // namespace Tolmera
