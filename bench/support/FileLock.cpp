/*
 * Opens the file, creating it if needed, then blocks in flock until the exclusive lock is granted.
 * An interrupted wait is retried; any other error throws.
 */
#include "bench/support/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <stdexcept>

namespace Bench
{

FileLock::FileLock(const std::string& path) : _fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666))
{
    if (_fd.Get() < 0)
        throw std::runtime_error("cannot open the lock file " + path);
    while (::flock(_fd.Get(), LOCK_EX) != 0)
    {
        if (errno != EINTR)
            throw std::runtime_error("cannot take the lock " + path);
    }
}

} // namespace Bench
