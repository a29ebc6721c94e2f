#pragma once

#include <unistd.h>

namespace Tolmera
{

/// Owns one file descriptor and closes it when it goes.
class UniqueFd
{
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : _fd(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : _fd(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other)
            Reset(other.Release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return _fd; }
    bool Valid() const { return _fd >= 0; }

    /// Gives up ownership without closing.
    int Release()
    {
        const int fd = _fd;
        _fd = -1;
        return fd;
    }

    /// Closes the descriptor held and takes `fd`.
    void Reset(int fd = -1)
    {
        if (_fd >= 0)
            ::close(_fd);
        _fd = fd;
    }

private:
    int _fd = -1;
};

} // namespace Tolmera
