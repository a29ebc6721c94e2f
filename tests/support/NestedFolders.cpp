/*
 * Builds and measures chains of folders that share one name, working only through descriptors
 * (mkdirat, openat) and holding at most two at a time, so the depth of a chain is never limited by
 * path length.
 */
#include "tests/support/NestedFolders.h"

#include "basictools/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace TestSupport
{

namespace
{

// O_NOFOLLOW makes the open fail on a symbolic link, and O_DIRECTORY makes it fail on anything
// that is not a folder.
constexpr int FolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

} // namespace

bool MakeNestedFolders(const std::string& top, std::size_t depth, const std::string& name,
                       const NestedFolderVisit& visit)
{
    ::mkdir(top.c_str(), 0755);
    // The mkdir result is ignored, so an existing top folder is reused. Success depends only on
    // this open.
    Tolmera::UniqueFd fd(::open(top.c_str(), FolderFlags));
    if (!fd.Valid())
        return false;
    for (std::size_t level = 0;; ++level)
    {
        Tolmera::UniqueFd below;
        if (level < depth)
        {
            // mkdirat fails when the folder already exists, so every level below the top must be
            // new.
            if (::mkdirat(fd.Get(), name.c_str(), 0755) != 0)
                return false;
            below.Reset(::openat(fd.Get(), name.c_str(), FolderFlags));
            if (!below.Valid())
                return false;
        }
        // The visit comes after the next folder is open, so narrowing this folder's mode cannot
        // block the descent. With depth 2, levels 0, 1 and 2 are visited and two folders are made.
        if (visit)
            visit(fd.Get(), level);
        if (level == depth)
            return true;
        fd = std::move(below);
    }
}

std::size_t NestedDepth(const std::string& top, const std::string& name)
{
    Tolmera::UniqueFd fd(::open(top.c_str(), FolderFlags));
    std::size_t depth = 0;
    while (fd.Valid())
    {
        // Counting stops at the first level where the name cannot be opened as a folder.
        Tolmera::UniqueFd below(::openat(fd.Get(), name.c_str(), FolderFlags));
        if (!below.Valid())
            break;
        ++depth;
        fd = std::move(below);
    }
    return depth;
}

} // namespace TestSupport
