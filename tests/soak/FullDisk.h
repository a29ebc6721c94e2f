#pragma once

#include <cstdint>
#include <string>

namespace Soak
{

/// A small tmpfs mounted over a folder for a while: a disk that fills up.
/// The folder's own content is hidden meanwhile and back once it goes.
class FullDisk
{
public:
    /// The name the mounts carry in /proc/mounts, for a clean-up from outside.
    static const char* const Source; ///< "tolmera-soak"

    /// Whether this process may mount here; `why` says why not.
    static bool Allowed(std::string& why);

    /// Mounts `bytes` of tmpfs (rounded up to pages) at `folder`, which is
    /// created when missing. Throws std::runtime_error when that fails.
    FullDisk(const std::string& folder, std::int64_t bytes);
    /// Unmounts (lazily when something still holds it).
    ~FullDisk();
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

    /// Gives the disk room again (a user who freed space), keeping its content.
    void Grow(std::int64_t bytes);

private:
    std::string _folder;
};

} // namespace Soak
