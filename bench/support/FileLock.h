#pragma once

#include <string>

namespace Bench
{

/// An exclusive flock(2) on a file (created when missing), held for the
/// object's life; the constructor waits for it.
class FileLock
{
public:
    explicit FileLock(const std::string& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int _fd = -1;
};

} // namespace Bench
