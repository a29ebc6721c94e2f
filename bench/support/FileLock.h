#pragma once

#include "basictools/UniqueFd.h"

#include <string>

namespace Bench
{

/// An exclusive flock(2) on a file (created when missing), held for the
/// object's life; the constructor waits for it.
class FileLock
{
public:
    explicit FileLock(const std::string& path);

private:
    Tolmera::UniqueFd _fd; // closing it releases the lock
};

} // namespace Bench
