#pragma once

#include "basictools/LockFile.h"

#include <string>

namespace Tolmera::UpdateManager
{

/// An exclusive claim on writing one file, among the objects of this
/// process and other processes alike: a LockFile beside it, the file's path
/// followed by ".lock". The lock lives on a file of its own so that the
/// file itself may be removed, emptied or made anew while it is held; the
/// system drops it when the process ends, however it ends. It is tried
/// once, without waiting. The object lets it go when it goes, and removes
/// the lock file first (a lock file left by a process that ended is taken
/// over by the next claim).
class FileWriteLock
{
public:
    enum class Claim
    {
        Held,       ///< this object holds it
        Busy,       ///< another holder has it
        Unavailable ///< no lock file of ours can be opened there (see Error())
    };

    /// What follows the file's path in the lock file's path.
    static constexpr const char* Suffix = ".lock";

    explicit FileWriteLock(const std::string& path);

    FileWriteLock(const FileWriteLock&) = delete;
    FileWriteLock& operator=(const FileWriteLock&) = delete;

    Claim GetClaim() const { return _claim; }
    bool Held() const { return _claim == Claim::Held; }
    /// Why the claim is Unavailable; "" otherwise.
    const std::string& Error() const { return _error; }
    const std::string& LockPath() const { return _lockPath; }

private:
    std::string _lockPath;
    Claim _claim = Claim::Unavailable;
    std::string _error;
    Tolmera::LockFile _file;
};

} // namespace Tolmera::UpdateManager
