#pragma once

#include <cerrno>
#include <cstddef>
#include <string>
#include <unistd.h>

namespace Tolmera
{

/// Writes all `size` bytes to a file descriptor with write(2), again after an
/// interruption; false when a write fails or writes nothing (errno tells
/// why after a failure). For files and pipes; a socket whose peer may be
/// gone wants Platform::SendAll, which cannot raise SIGPIPE.
inline bool WriteAll(int fd, const char* data, std::size_t size)
{
    while (size > 0)
    {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

inline bool WriteAll(int fd, const std::string& bytes)
{
    return WriteAll(fd, bytes.data(), bytes.size());
}

} // namespace Tolmera
