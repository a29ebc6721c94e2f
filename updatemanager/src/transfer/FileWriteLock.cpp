/*
 * Turns one no-wait LockFile claim on the path plus Suffix, relative to the current folder, into
 * this class's three claims.
 */
#include "updatemanager/src/transfer/FileWriteLock.h"

#include <fcntl.h>

namespace Tolmera::UpdateManager
{

FileWriteLock::FileWriteLock(const std::string& path) : _lockPath(path + Suffix)
{
    switch (_file.Take(AT_FDCWD, _lockPath))
    {
    case Tolmera::LockFile::Claim::Held:
        _claim = Claim::Held;
        break;
    case Tolmera::LockFile::Claim::Busy:
        _claim = Claim::Busy;
        break;
    // Both failures read as Unavailable, and only they keep the LockFile's error for Error().
    case Tolmera::LockFile::Claim::Refused:
    case Tolmera::LockFile::Claim::Unavailable:
        _claim = Claim::Unavailable;
        _error = _file.Error();
        break;
    }
}

} // namespace Tolmera::UpdateManager
