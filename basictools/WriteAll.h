#pragma once

#include <cerrno>
#include <cstddef>
#include <string>
#include <unistd.h>

namespace Tolmera
{

/// Hands all `size` bytes to `write` (called as write(data, size), returning
/// what write(2) returns) until none is left, again after an interruption;
/// false when a call fails or takes nothing (errno tells why after a
/// failure).
template <class Write>
bool WriteAllWith(Write write, const char* data, std::size_t size)
{
    while (size > 0)
    {
        const ssize_t n = write(data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

/// Writes all `size` bytes to a file descriptor with write(2). For files and
/// pipes; a socket whose peer may be gone wants Platform::SendAll, which
/// cannot raise SIGPIPE.
inline bool WriteAll(int fd, const char* data, std::size_t size)
{
    return WriteAllWith([fd](const char* d, std::size_t n) { return ::write(fd, d, n); }, data, size);
}

inline bool WriteAll(int fd, const std::string& bytes)
{
    return WriteAll(fd, bytes.data(), bytes.size());
}

} // namespace Tolmera
