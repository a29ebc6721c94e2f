#pragma once

#include "updatemanager/src/transfer/MountPointLock.h"
#include "updatemanager/src/transfer/TrustedFolder.h"

#include <string>

namespace Tolmera::UpdateManager
{

/// The names of the mount points in their folder: "updatemanager", then
/// "updatemanager-1", "-2", ... (the mount point base's name), which one an
/// install may use, and the reclaiming of those that installs which no
/// longer run left mounted.
class MountPointNames
{
public:
    /// Works in `folder` (the folder of the mount points, open), which must
    /// outlive the object.
    explicit MountPointNames(const TrustedFolder& folder);

    /// The first of the first MaxMountPoints names that is free, or was
    /// left by a process that no longer runs and could be detached; `lock`
    /// then holds it. "" (the reason logged) when none is, or when no lock
    /// can be taken in a folder where we may make one. Throws
    /// boost::filesystem::filesystem_error when a name cannot be examined.
    std::string Choose(MountPointLock& lock);

    /// Detaches the mount points above `inUse` that were left by processes
    /// that no longer run: Choose() looked at the names below it only.
    void DetachLeftBehind(const std::string& inUse);

    /// How many names are tried ("updatemanager" to "updatemanager-99").
    static constexpr unsigned MaxMountPoints = 100;

private:
    const TrustedFolder& _folder;
    std::string _base;
};

} // namespace Tolmera::UpdateManager
