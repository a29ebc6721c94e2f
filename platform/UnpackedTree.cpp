#include "platform/UnpackedTree.h"

#include "basictools/FolderListing.h"
#include "basictools/UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Tolmera::Platform
{

namespace
{

// Descriptors held below the top folder while going down. An image may
// nest its folders deeper than any bound, so going deeper lets go of the
// highest of them, and coming back up past them walks down afresh from the
// top folder: never through "..", which could lead out of the tree.
constexpr std::size_t HeldLevels = 64;

// What the owner needs to list a folder and remove what is in it.
constexpr mode_t OwnerAll = S_IRWXU;

constexpr int FolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string Reason(const std::string& what, const std::string& path, int error)
{
    return what + " " + path + ": " + std::strerror(error);
}

// A folder being emptied: its name in the folder above and how deep it lies
// (0 for the top folder).
struct Level
{
    UniqueFd fd;
    std::string name;
    std::size_t depth;
};

// How a folder at `depth` is named in messages: in full near the top, with
// the levels between left out below (a full path could be of any length).
std::string LevelPath(const std::string& top, const Level& level)
{
    if (level.depth == 0)
        return top;
    return top + (level.depth == 1 ? "/" : "/.../") + level.name;
}

// Opens the folder `name` inside `dirFd` for its removal, opened up (to its
// owner) when its mode keeps the owner out or from writing to it.
UniqueFd OpenForRemoval(int dirFd, const std::string& name, const std::string& path, std::string& error)
{
    UniqueFd fd(::openat(dirFd, name.c_str(), FolderFlags));
    // A folder its owner may not enter (mode 0000, 0300, ...) is opened up
    // by name; fchmodat refuses a link rather than follow it.
    if (!fd.Valid() && errno == EACCES && ::fchmodat(dirFd, name.c_str(), OwnerAll, AT_SYMLINK_NOFOLLOW) == 0)
        fd.Reset(::openat(dirFd, name.c_str(), FolderFlags));
    if (!fd.Valid())
    {
        error = Reason("cannot open", path, errno);
        return fd;
    }
    struct stat st = {};
    if (::fstat(fd.Get(), &st) != 0)
    {
        error = Reason("cannot examine", path, errno);
        fd.Reset();
        return fd;
    }
    // A read-only folder (0555) would keep everything in it.
    if ((st.st_mode & OwnerAll) != OwnerAll && ::fchmod(fd.Get(), (st.st_mode & 07777) | OwnerAll) != 0)
    {
        error = Reason("cannot open up", path, errno);
        fd.Reset();
    }
    return fd;
}

enum class Pass
{
    Emptied, // nothing is left in the folder
    Deeper,  // a folder inside still holds something: `deeper` names it
    Failed,  // something cannot be removed: `error` says what
};

// Removes from the folder open at `fd` its files, links and empty folders,
// and stops at the first folder that is not empty.
Pass EmptyLevel(int fd, const std::string& path, std::string& deeper, std::string& error)
{
    FolderListing listing(fd);
    std::string entry;
    while (listing.Next(entry))
    {
        // Files and links go at once; a link is removed, never followed.
        if (::unlinkat(fd, entry.c_str(), 0) == 0 || errno == ENOENT)
            continue;
        const int fileError = errno;
        if (fileError != EISDIR && fileError != EPERM)
        {
            error = Reason("cannot remove", path + "/" + entry, fileError);
            return Pass::Failed;
        }
        if (::unlinkat(fd, entry.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT)
            continue;
        if (errno == ENOTEMPTY || errno == EEXIST)
        {
            deeper = entry;
            return Pass::Deeper;
        }
        error = Reason("cannot remove", path + "/" + entry, errno == ENOTDIR ? fileError : errno);
        return Pass::Failed;
    }
    if (listing.Error() != 0)
    {
        error = Reason("cannot list", path, listing.Error());
        return Pass::Failed;
    }
    return Pass::Emptied;
}

} // namespace

bool RemoveUnpackedTree(const std::string& path, std::string& error)
{
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    const std::size_t slash = trimmed.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : trimmed.substr(0, slash);
    const std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
    {
        error = "names no folder: " + path;
        return false;
    }
    const UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parentFd.Valid())
    {
        if (errno == ENOENT)
            return true;
        error = Reason("cannot open", parent, errno);
        return false;
    }
    return RemoveTreeAt(parentFd.Get(), name, trimmed, error);
}

bool RemoveTreeAt(int dirFd, const std::string& name, const std::string& path, std::string& error)
{
    // Files and links go at once; only a folder is entered.
    if (::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT)
        return true;
    if (errno != EISDIR && errno != EPERM)
    {
        error = Reason("cannot remove", path, errno);
        return false;
    }
    // Going down, one folder at a time, to one that holds no folder; once
    // emptied, it goes with the next pass over the folder above it. Only
    // the top folder and the last HeldLevels below it are held open, and
    // only their names are kept: descriptors and memory stay bounded
    // whatever the depth, and no recursion grows the stack.
    std::deque<Level> levels;
    UniqueFd top = OpenForRemoval(dirFd, name, path, error);
    if (!top.Valid())
        return false;
    levels.push_back(Level{std::move(top), name, 0});
    for (;;)
    {
        std::string deeper;
        const Level& here = levels.back();
        const std::string herePath = LevelPath(path, here);
        switch (EmptyLevel(here.fd.Get(), herePath, deeper, error))
        {
        case Pass::Failed:
            return false;
        case Pass::Deeper:
        {
            const std::size_t depth = here.depth + 1;
            UniqueFd fd = OpenForRemoval(here.fd.Get(), deeper, herePath + "/" + deeper, error);
            if (!fd.Valid())
                return false;
            if (levels.size() > HeldLevels)
                levels.erase(levels.begin() + 1);
            levels.push_back(Level{std::move(fd), deeper, depth});
            break;
        }
        case Pass::Emptied:
        {
            if (levels.size() == 1)
            {
                levels.clear();
                if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
                {
                    error = Reason("cannot remove", path, errno);
                    return false;
                }
                return true;
            }
            const std::size_t depth = here.depth;
            levels.pop_back();
            // The folder above was let go of: down again from the top.
            if (levels.back().depth + 1 != depth)
                levels.erase(levels.begin() + 1, levels.end());
            break;
        }
        }
    }
}

} // namespace Tolmera::Platform
