#include "platform/UnpackedTree.h"

#include "basictools/UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Tolmera::Platform
{

namespace
{

// Deeper than any image is made, and a bound on the descriptors held
// meanwhile (one per level).
constexpr int MaxDepth = 256;

// What the owner needs to list a folder and remove what is in it.
constexpr mode_t OwnerAll = S_IRWXU;

std::string Reason(const std::string& what, const std::string& path, int error)
{
    return what + " " + path + ": " + std::strerror(error);
}

bool Names(int fd, std::vector<std::string>& names)
{
    const int listFd = ::dup(fd);
    DIR* listing = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (listing == nullptr)
    {
        if (listFd >= 0)
            ::close(listFd);
        return false;
    }
    while (const dirent* entry = ::readdir(listing))
    {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(listing);
    return true;
}

bool RemoveAt(int dirFd, const std::string& name, const std::string& path, int depth, std::string& error)
{
    // Files and links go at once; only a folder is entered.
    if (::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT)
        return true;
    if (errno != EISDIR && errno != EPERM)
    {
        error = Reason("cannot remove", path, errno);
        return false;
    }
    if (depth >= MaxDepth)
    {
        error = "too deep to remove: " + path;
        return false;
    }
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd fd(::openat(dirFd, name.c_str(), flags));
    // A folder its owner may not enter (mode 0000, 0300, ...) is opened up
    // by name; fchmodat refuses a link rather than follow it.
    if (!fd.Valid() && errno == EACCES && ::fchmodat(dirFd, name.c_str(), OwnerAll, AT_SYMLINK_NOFOLLOW) == 0)
        fd.Reset(::openat(dirFd, name.c_str(), flags));
    if (!fd.Valid())
    {
        error = Reason("cannot open", path, errno);
        return false;
    }
    struct stat st = {};
    if (::fstat(fd.Get(), &st) != 0)
    {
        error = Reason("cannot examine", path, errno);
        return false;
    }
    // A read-only folder (0555) would keep everything in it.
    if ((st.st_mode & OwnerAll) != OwnerAll && ::fchmod(fd.Get(), (st.st_mode & 07777) | OwnerAll) != 0)
    {
        error = Reason("cannot open up", path, errno);
        return false;
    }
    std::vector<std::string> names;
    if (!Names(fd.Get(), names))
    {
        error = Reason("cannot list", path, errno);
        return false;
    }
    bool removed = true;
    for (const auto& entry : names)
        removed = RemoveAt(fd.Get(), entry, path + "/" + entry, depth + 1, error) && removed;
    if (!removed)
        return false;
    if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    {
        error = Reason("cannot remove", path, errno);
        return false;
    }
    return true;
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
    return RemoveAt(dirFd, name, path, 0, error);
}

} // namespace Tolmera::Platform
