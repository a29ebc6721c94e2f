#pragma once

#include "basictools/UniqueFd.h"

#include <string>

namespace Tolmera
{

/// A claim on a lock file: an advisory flock(2) on a file of its own, which
/// the system drops when the process ends, however it ends.
///
/// The file is opened without following a link and without blocking (a
/// named pipe put in its place cannot hold the open), and only a regular
/// file of this process's user is taken. It is tried once, without waiting
/// for another holder. A claim on a file whose name was removed meanwhile
/// (by the holder before, on its release) is tried again on the new file.
class LockFile
{
public:
    enum class Claim
    {
        Held,       ///< this object holds it
        Busy,       ///< another holder has it
        Refused,    ///< what is there is no regular file of ours (see Error())
        Unavailable ///< no lock file can be opened or made there (see Error())
    };

    LockFile() = default;
    ~LockFile() { RemoveFileAndRelease(); }
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

    /// Claims the lock file `name` in the folder open at `dirFd` (AT_FDCWD:
    /// `name` is a path), made (0600) when missing; a claim held before is
    /// released first. The folder must stay open while the claim is held.
    Claim Take(int dirFd, const std::string& name);

    bool Held() const { return _fd.Valid(); }

    /// Whether the file held was made by this claim (else it was there).
    bool Created() const { return _created; }

    /// Why the last claim was Refused or Unavailable; "" otherwise.
    const std::string& Error() const { return _error; }

    /// Removes the lock file while still holding it, then lets it go.
    /// Whoever opened it meanwhile finds, once it has the lock, that the
    /// name is gone, and opens it anew.
    void RemoveFileAndRelease();

    /// Lets the lock go and leaves the file in place.
    void ReleaseKeepingFile();

private:
    int _dirFd = -1;
    std::string _name;
    UniqueFd _fd;
    bool _created = false;
    std::string _error;
};

} // namespace Tolmera
