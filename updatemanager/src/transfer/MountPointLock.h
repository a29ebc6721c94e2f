#pragma once

#include "basictools/LockFile.h"
#include "updatemanager/src/transfer/TrustedFolder.h"

#include <string>

namespace Tolmera::UpdateManager
{

/// Holds one mount point name for the time of an install: a LockFile beside
/// it (name + ".lock"), which the system lets go when the process ends,
/// however it ends. A lock file that is there but held by nobody was left by
/// a process that no longer runs, and so is the mount point beside it. One
/// that is not a regular file of ours is refused.
class MountPointLock
{
public:
    enum class Claim
    {
        Unavailable, // no lock can be taken there (no space, no descriptor
                     // left, ...): the name is not ours to use
        Refused,     // something that is not a lock file of ours is there
        Busy,        // a running process holds it
        Fresh,       // the lock file is new: nobody used the name before
        LeftBehind,  // an earlier holder ended without cleaning up
    };

    MountPointLock() = default;
    ~MountPointLock() { ReleaseKeepingFileWhileMounted(); }
    MountPointLock(const MountPointLock&) = delete;
    MountPointLock& operator=(const MountPointLock&) = delete;

    /// Tries to hold `name` inside `folder`, which must outlive the lock.
    Claim Take(const TrustedFolder& folder, const std::string& name);

    /// Lets go of a name that is not used; a lock file made for it goes.
    void ReleaseRemovingOwnFile();

    /// Lets go once done; the lock file stays while the mount point does,
    /// so that a later install detaches it.
    void ReleaseKeepingFileWhileMounted();

    /// Why the last Take() was Unavailable or Refused; "" otherwise.
    const std::string& Error() const { return _file.Error(); }

private:
    const TrustedFolder* _folder = nullptr;
    std::string _name;
    LockFile _file;
};

} // namespace Tolmera::UpdateManager
