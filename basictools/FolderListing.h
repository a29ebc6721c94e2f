#pragma once

#include <dirent.h>
#include <memory>
#include <string>
#include <vector>

namespace Tolmera
{

/// The names in a folder held open at a descriptor, "." and ".." left out,
/// in the order the system lists them, read one at a time: a folder of any
/// size costs one buffer. The listing reads from the start through a
/// descriptor of its own, so the caller's descriptor and its position stay
/// as they were; entries removed meanwhile may or may not be listed.
class FolderListing
{
public:
    /// Starts listing the folder open at `fd`; IsOpen() says whether it could.
    explicit FolderListing(int fd);

    bool IsOpen() const { return _dir != nullptr; }

    /// The next name; false at the end, or when the listing failed (then
    /// Error() is not 0).
    bool Next(std::string& name);

    /// The errno of what failed: opening the listing or reading it; 0 if nothing.
    int Error() const { return _error; }

    /// Every name of the folder open at `fd`; false with the errno in
    /// `error` when it cannot be listed whole.
    static bool All(int fd, std::vector<std::string>& names, int& error);

private:
    struct Close
    {
        void operator()(DIR* dir) const { ::closedir(dir); }
    };

    std::unique_ptr<DIR, Close> _dir;
    int _error = 0;
};

} // namespace Tolmera
