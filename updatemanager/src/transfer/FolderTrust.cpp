/*
 * Judges folders through a descriptor opened with O_DIRECTORY and O_NOFOLLOW, so fstat examines
 * the folder that was opened and not whatever the path names later. OpenFolderAt opens a folder
 * and asks WhyNotTrusted about it. CheckFolder opens a path through OpenFolderAt and then applies
 * its rule.
 */
#include "updatemanager/src/transfer/FolderTrust.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace Tolmera::UpdateManager
{

namespace
{

std::string ErrnoText(const char* what, int error)
{
    return std::string(what) + ": " + std::strerror(error);
}

} // namespace

UniqueFd OpenFolderAt(int dirFd, const std::string& name, std::string& reason, int& openError, FolderOwner owner)
{
    UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    openError = fd.Valid() ? 0 : errno;
    if (!fd.Valid())
    {
        // O_NOFOLLOW makes the open of a link fail, so a stat that does not follow links tells a
        // link apart from a missing or unreadable entry.
        struct stat link = {};
        if (::fstatat(dirFd, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode))
            reason = "it is a symbolic link";
        else if (openError == ENOTDIR)
            reason = "it is not a folder";
        else
            reason = ErrnoText("it cannot be opened", openError);
        return fd;
    }
    struct stat st = {};
    reason = ::fstat(fd.Get(), &st) == 0 ? WhyNotTrusted(st, owner) : ErrnoText("it cannot be examined", errno);
    return fd;
}

std::string WhyNotTrusted(const struct stat& st, FolderOwner owner)
{
    if (S_ISLNK(st.st_mode))
        return "it is a symbolic link";
    if (!S_ISDIR(st.st_mode))
        return "it is not a folder";
    if (st.st_uid != ::geteuid() && !(owner == FolderOwner::UsOrRoot && st.st_uid == 0))
        return "it belongs to another user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "group or others may write to it";
    return std::string();
}

std::string CheckFolder(const std::string& folder, FolderRule rule)
{
    std::string reason;
    int openError = 0;
    const UniqueFd fd = OpenFolderAt(AT_FDCWD, folder, reason, openError);
    // OursAlone takes OpenFolderAt's verdict as it stands. The other rules drop that verdict,
    // because they allow group or other write, and check only the owner again.
    if (!fd.Valid() || rule == FolderRule::OursAlone)
        return reason;
    struct stat st = {};
    if (::fstat(fd.Get(), &st) != 0)
        return ErrnoText("it cannot be examined", errno);
    if (st.st_uid != ::geteuid())
        return "it belongs to another user";
    // Runs only when some group or other bit is set: mode 0755 has 055 set and becomes 0700, while
    // 0700 is left alone.
    if (rule == FolderRule::OursNarrowed && (st.st_mode & 077) != 0 && ::fchmod(fd.Get(), 0700) != 0)
        return ErrnoText("its permissions cannot be narrowed", errno);
    return std::string();
}

} // namespace Tolmera::UpdateManager
