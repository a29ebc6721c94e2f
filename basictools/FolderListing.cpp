/*
 * Lists a folder through a duplicated descriptor wrapped in a DIR stream: the constructor records
 * any errno from dup or fdopendir, Next() skips "." and ".." and records a read error, and All()
 * collects the names and reports that errno.
 */
#include "basictools/FolderListing.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace Tolmera
{

FolderListing::FolderListing(int fd)
{
    // fdopendir takes over the descriptor it is given, so it gets a duplicate and the caller's
    // `fd` stays open.
    const int listFd = ::dup(fd);
    if (listFd < 0)
    {
        _error = errno;
        return;
    }
    _dir.reset(::fdopendir(listFd));
    if (!_dir)
    {
        _error = errno;
        ::close(listFd);
        return;
    }
    // A duplicate shares the position of `fd`, which an earlier listing
    // may have moved.
    ::rewinddir(_dir.get());
}

bool FolderListing::Next(std::string& name)
{
    if (!_dir)
        return false;
    for (;;)
    {
        // readdir() returns null both at the end and on an error; with errno zeroed first, 0
        // afterwards means the end.
        errno = 0;
        const dirent* entry = ::readdir(_dir.get());
        if (entry == nullptr)
        {
            _error = errno;
            return false;
        }
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
        {
            name = entry->d_name;
            return true;
        }
    }
}

bool FolderListing::All(int fd, std::vector<std::string>& names, int& error)
{
    FolderListing listing(fd);
    std::string name;
    while (listing.Next(name))
        names.push_back(name);
    error = listing.Error();
    return error == 0;
}

} // namespace Tolmera
