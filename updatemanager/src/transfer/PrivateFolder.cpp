/*
 * Checks and opens folders that belong to the effective user alone (or also to root when asked).
 * Every step works on descriptors relative to an opened parent and does not follow symbolic links.
 * Open makes a missing folder with mode 0700. When the parent is ours, it moves a folder that
 * fails the checks to a hidden name and removes it, then makes a new one. The resulting descriptor
 * is kept for StillAt and WeMayWrite. CheckFolder applies a chosen rule to a path, and
 * FolderEntries lists an open descriptor.
 */
#include "updatemanager/src/transfer/PrivateFolder.h"

#include "platform/UnpackedTree.h"

#include <atomic>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/path.hpp>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace Tolmera::UpdateManager
{

namespace
{

std::string ErrnoText(const char* what, int error)
{
    return std::string(what) + ": " + std::strerror(error);
}

// Opens `name` inside `dirFd` as a folder without following a link and
// checks it; the reason it cannot be used when it is not ours alone (the
// descriptor is then still returned when the open worked).
UniqueFd OpenFolderAt(int dirFd, const std::string& name, std::string& reason, int& openError,
                      FolderOwner owner = FolderOwner::Us)
{
    // O_NOFOLLOW makes a symbolic link fail to open; the fstatat below then tells that case apart
    // from other failures.
    UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The raw errno is passed back so that Open can tell a missing name (ENOENT) from an unusable
    // one.
    openError = fd.Valid() ? 0 : errno;
    if (!fd.Valid())
    {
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
    reason = ::fstat(fd.Get(), &st) == 0 ? WhyNotOursAlone(st, owner) : ErrnoText("it cannot be examined", errno);
    return fd;
}

std::string AsideName(const std::string& name)
{
    static std::atomic<unsigned> counter{0};
    // The process id together with an atomic counter keeps each aside name distinct across
    // processes and across calls within this one.
    return "." + name + ".foreign-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

} // namespace

std::vector<std::string> FolderEntries(int fd, const std::string& path)
{
    // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
    // used and the caller's descriptor stays open.
    const int listFd = ::dup(fd);
    DIR* listing = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (listing == nullptr)
    {
        const int error = errno;
        if (listFd >= 0)
            ::close(listFd);
        throw boost::filesystem::filesystem_error("cannot list the folder", boost::filesystem::path(path),
                                                  boost::system::error_code(error, boost::system::system_category()));
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing))
    {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(listing);
    return names;
}

std::string WhyNotOursAlone(const struct stat& st, FolderOwner owner)
{
    if (S_ISLNK(st.st_mode))
        return "it is a symbolic link";
    if (!S_ISDIR(st.st_mode))
        return "it is not a folder";
    // The owner must be the effective user, or root when the caller allows UsOrRoot.
    if (st.st_uid != ::geteuid() && !(owner == FolderOwner::UsOrRoot && st.st_uid == 0))
        return "it belongs to another user";
    // Only group and other write bits disqualify a folder; read and search bits are allowed.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "group or others may write to it";
    return std::string();
}

std::string CheckFolder(const std::string& folder, FolderRule rule)
{
    std::string reason;
    int openError = 0;
    const UniqueFd fd = OpenFolderAt(AT_FDCWD, folder, reason, openError);
    // Under OursAlone the full check from OpenFolderAt decides. Under the other rules its reason
    // is dropped once the open works, and only ownership is checked below.
    if (!fd.Valid() || rule == FolderRule::OursAlone)
        return reason;
    struct stat st = {};
    if (::fstat(fd.Get(), &st) != 0)
        return ErrnoText("it cannot be examined", errno);
    if (st.st_uid != ::geteuid())
        return "it belongs to another user";
    // Any group or other bit, read and search included, is removed by setting the mode to 0700.
    if (rule == FolderRule::OursNarrowed && (st.st_mode & 077) != 0 && ::fchmod(fd.Get(), 0700) != 0)
        return ErrnoText("its permissions cannot be narrowed", errno);
    return std::string();
}

PrivateFolder PrivateFolder::Open(const std::string& path, FolderOwner owner)
{
    PrivateFolder folder;
    folder._path = path;
    const boost::filesystem::path p(path);
    const std::string name = p.filename().string();
    const std::string parent = p.has_parent_path() ? p.parent_path().string() : std::string(".");
    // A path whose last part is empty, "." or ".." has no name to create or open inside a parent.
    if (name.empty() || name == "." || name == "..")
    {
        folder._problem = "it names no folder";
        return folder;
    }

    const UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parentFd.Valid())
    {
        folder._problem = ErrnoText("its parent cannot be opened", errno);
        return folder;
    }
    struct stat parentSt = {};
    // A foreign folder is put aside only when its parent passes the same checks; otherwise the
    // problem is reported as it is.
    const bool parentOurs = ::fstat(parentFd.Get(), &parentSt) == 0 && WhyNotOursAlone(parentSt).empty();

    bool putAside = false;
    // Missing, made; foreign, put aside; missing again, made; opened: each
    // step once, and once more for a name taken meanwhile.
    for (int attempt = 0; attempt < 5; ++attempt)
    {
        std::string reason;
        int openError = 0;
        UniqueFd fd = OpenFolderAt(parentFd.Get(), name, reason, openError, owner);
        if (openError == ENOENT)
        {
            // The umask can only narrow the mode further, never widen it.
            if (::mkdirat(parentFd.Get(), name.c_str(), 0700) != 0 && errno != EEXIST)
            {
                folder._problem = ErrnoText("it cannot be made", errno);
                return folder;
            }
            continue;
        }
        if (reason.empty())
        {
            folder._fd = std::move(fd);
            // Clears a reason left from an earlier attempt that put a foreign folder aside.
            folder._problem.clear();
            return folder;
        }
        folder._problem = reason;
        // A second foreign folder after one has been put aside is not moved again, so that the
        // loop does not keep putting folders aside.
        if (!parentOurs || putAside)
            return folder;
        // Renamed first, so that the name is free at once whatever the
        // removal meets (someone else may still be working inside).
        const std::string aside = AsideName(name);
        if (::renameat(parentFd.Get(), name.c_str(), parentFd.Get(), aside.c_str()) != 0)
        {
            folder._problem += "; " + ErrnoText("it cannot be put aside", errno);
            return folder;
        }
        putAside = true;
        // Keeps the reason the earlier folder was replaced, even though the open then succeeds.
        folder._replaced = reason;
        fd.Reset();
        // Their tree: its parts may be swapped for links while it goes, which
        // the removal does not follow; what it cannot remove stays aside.
        std::string left;
        Platform::RemoveTreeAt(parentFd.Get(), aside, aside, left);
    }
    if (folder._problem.empty())
        folder._problem = "it keeps being taken by someone else";
    return folder;
}

bool PrivateFolder::StillAt() const
{
    struct stat held = {}, named = {};
    // Compares the device and inode of the held descriptor with what the path names now, using
    // lstat. It is false once the folder was renamed or replaced, including by a link.
    return _fd.Valid() && ::fstat(_fd.Get(), &held) == 0 && ::lstat(_path.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

} // namespace Tolmera::UpdateManager

namespace Tolmera::UpdateManager
{

bool PrivateFolder::WeMayWrite() const
{
    struct stat st = {};
    // Checks only that the folder is owned by the effective user and that the owner write bit is
    // set; group and other bits play no part.
    return _fd.Valid() && ::fstat(_fd.Get(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & S_IWUSR) != 0;
}

} // namespace Tolmera::UpdateManager
