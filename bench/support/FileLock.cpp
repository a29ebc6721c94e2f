#include "bench/support/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace Bench
{

FileLock::FileLock(const std::string& path)
{
    _fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (_fd < 0)
        throw std::runtime_error("cannot open the lock file " + path);
    while (::flock(_fd, LOCK_EX) != 0)
    {
        if (errno != EINTR)
        {
            ::close(_fd);
            throw std::runtime_error("cannot take the lock " + path);
        }
    }
}

FileLock::~FileLock()
{
    ::close(_fd); // releases the lock
}

} // namespace Bench
