#pragma once

#include "basictools/UniqueFd.h"
#include "updatemanager/src/transfer/FolderTrust.h"

#include <string>

namespace Tolmera::UpdateManager
{

/// A trusted folder, held open: ours alone, or root's where that is allowed
/// (see WhyNotTrusted).
///
/// What is installed with root rights passes through folders in the shared
/// temporary folder, which other local users may have made first. Open()
/// looks at the folder through a descriptor opened without following a
/// link, so nothing can be swapped between the check and the use; whoever
/// works inside it afterwards goes through Fd() (openat, mkdirat, ...) and
/// asks StillAt() before handing the path to another program.
class TrustedFolder
{
public:
    TrustedFolder() = default;

    /// Opens `path` as a folder of ours alone; with FolderOwner::UsOrRoot a
    /// folder of root's that nobody else may write is taken too (as the
    /// system's own folders are). A missing folder is made (0700). Whatever
    /// else stands there and is not ours alone is put aside, removed and the
    /// folder made afresh, but only when `path`'s parent is itself ours
    /// alone (elsewhere what lies there is not ours to remove, and it is
    /// left as it is). Problem() says why the folder cannot be used otherwise.
    static TrustedFolder Open(const std::string& path, FolderOwner owner = FolderOwner::Us);

    bool IsOpen() const { return _fd.Valid(); }
    int Fd() const { return _fd.Get(); }
    const std::string& Path() const { return _path; }

    /// Why the folder cannot be used ("" when IsOpen()).
    const std::string& Problem() const { return _problem; }

    /// Why what stood at the path was put aside and replaced, or "".
    const std::string& Replaced() const { return _replaced; }

    /// Whether Path() still names the folder that is held open.
    bool StillAt() const;

    /// Whether this process's user may make entries in the folder (not so
    /// in a folder of root's, when not running as root).
    bool WeMayWrite() const;

    /// Whether the folder holds an entry `name` (a link is not followed);
    /// throws boost::filesystem::filesystem_error when that cannot be told.
    bool Has(const std::string& name) const;

    /// The path of an entry of the folder.
    std::string operator/(const std::string& name) const { return _path + "/" + name; }

private:
    UniqueFd _fd;
    std::string _path;
    std::string _problem;
    std::string _replaced;
};

} // namespace Tolmera::UpdateManager
