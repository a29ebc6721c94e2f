#include "basictools/LockFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Tolmera
{

namespace
{

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

LockFile::Claim LockFile::Take(int dirFd, const std::string& name)
{
    RemoveFileAndRelease();
    _error.clear();
    // Never blocking: a named pipe planted there would hold the open.
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        bool existed = false;
        UniqueFd fd(::openat(dirFd, name.c_str(), flags | O_CREAT | O_EXCL, 0600));
        if (!fd.Valid() && errno == EEXIST)
        {
            existed = true;
            fd.Reset(::openat(dirFd, name.c_str(), flags));
            if (!fd.Valid() && errno == ENOENT)
                continue; // removed by its holder meanwhile
            if (!fd.Valid() && errno == ELOOP)
            {
                _error = std::strerror(errno);
                return Claim::Refused;
            }
        }
        struct stat held = {};
        if (!fd.Valid() || ::fstat(fd.Get(), &held) != 0)
        {
            _error = std::strerror(errno);
            return Claim::Unavailable;
        }
        if (!S_ISREG(held.st_mode))
        {
            _error = S_ISDIR(held.st_mode) ? std::strerror(EISDIR) : "not a regular file";
            return Claim::Refused;
        }
        if (held.st_uid != ::geteuid())
        {
            _error = "it belongs to another user";
            return Claim::Refused;
        }
        if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0)
        {
            if (errno == EWOULDBLOCK)
                return Claim::Busy;
            _error = std::strerror(errno);
            return Claim::Unavailable;
        }
        // The holder before us may have removed the name after we opened
        // it: a lock on a file that is no longer there excludes no one.
        struct stat named = {};
        if (::fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(held, named))
            continue;
        _dirFd = dirFd;
        _name = name;
        _fd = std::move(fd);
        _created = !existed;
        return Claim::Held;
    }
    return Claim::Busy; // the name changed under every try: others are at it
}

void LockFile::RemoveFileAndRelease()
{
    if (!_fd.Valid())
        return;
    struct stat held = {};
    struct stat named = {};
    if (::fstat(_fd.Get(), &held) == 0 && ::fstatat(_dirFd, _name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(held, named))
        ::unlinkat(_dirFd, _name.c_str(), 0);
    _fd.Reset();
}

void LockFile::ReleaseKeepingFile()
{
    _fd.Reset();
}

} // namespace Tolmera
