#include "updatemanager/src/transfer/TrustedFolder.h"

#include "platform/UnpackedTree.h"

#include <atomic>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/path.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Tolmera::UpdateManager
{

namespace
{

std::string ErrnoText(const char* what, int error)
{
    return std::string(what) + ": " + std::strerror(error);
}

std::string AsideName(const std::string& name)
{
    static std::atomic<unsigned> counter{0};
    return "." + name + ".foreign-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

} // namespace

TrustedFolder TrustedFolder::Open(const std::string& path, FolderOwner owner)
{
    TrustedFolder folder;
    folder._path = path;
    const boost::filesystem::path p(path);
    const std::string name = p.filename().string();
    const std::string parent = p.has_parent_path() ? p.parent_path().string() : std::string(".");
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
    const bool parentOurs = ::fstat(parentFd.Get(), &parentSt) == 0 && WhyNotTrusted(parentSt).empty();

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
            folder._problem.clear();
            return folder;
        }
        folder._problem = reason;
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

bool TrustedFolder::StillAt() const
{
    struct stat held = {}, named = {};
    return _fd.Valid() && ::fstat(_fd.Get(), &held) == 0 && ::lstat(_path.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

bool TrustedFolder::Has(const std::string& name) const
{
    struct stat st = {};
    if (::fstatat(_fd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    const int error = errno;
    if (error == ENOENT)
        return false;
    throw boost::filesystem::filesystem_error("cannot examine", boost::filesystem::path(*this / name),
                                              boost::system::error_code(error, boost::system::system_category()));
}

bool TrustedFolder::WeMayWrite() const
{
    struct stat st = {};
    return _fd.Valid() && ::fstat(_fd.Get(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & S_IWUSR) != 0;
}

} // namespace Tolmera::UpdateManager
