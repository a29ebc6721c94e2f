#pragma once

#include "basictools/UniqueFd.h"

#include <string>
#include <sys/stat.h>

namespace Tolmera::UpdateManager
{

/// Whose folder may be trusted with what nobody else may put or swap.
enum class FolderOwner
{
    Us,       ///< this process's user only
    UsOrRoot, ///< this process's user or root, who may change anything anyway
};

/// Why the folder that `st` describes is not to be trusted, or "": it must be
/// a real folder (not a symbolic link) of this process's user (or of root,
/// when `owner` allows it) that neither group nor others may write to, else
/// someone else could put or swap what lies in it.
std::string WhyNotTrusted(const struct stat& st, FolderOwner owner = FolderOwner::Us);

/// What a folder must be for a use of it.
enum class FolderRule
{
    Ours,         ///< a real folder (not a symbolic link) of this process's user
    OursNarrowed, ///< the same; one that others may enter is narrowed to owner-only
    OursAlone,    ///< the same, and neither group nor others may write to it
};

/// Why `folder` breaks `rule`, or "". The folder is opened without
/// following a link and examined through that descriptor, which leaves no
/// gap in which it could be swapped between the checks.
std::string CheckFolder(const std::string& folder, FolderRule rule);

/// Opens `name` inside the folder open at `dirFd` as a folder, without
/// following a link, and says in `reason` why it is not ours alone (""
/// when it is); the descriptor is returned whenever the open worked, and
/// `openError` is the errno of an open that failed (else 0).
UniqueFd OpenFolderAt(int dirFd, const std::string& name, std::string& reason, int& openError,
                      FolderOwner owner = FolderOwner::Us);

} // namespace Tolmera::UpdateManager
