/*
 * Mounts a size-capped tmpfs over a folder so that writes there run out of space, and can remount
 * it larger later. Allowed probes with a 1 MiB mount on a throwaway folder. The constructor
 * mounts, Grow remounts with MS_REMOUNT and keeps the content, and the destructor unmounts,
 * detaching lazily when the plain unmount fails.
 */
#include "tests/soak/FullDisk.h"

#include "tests/support/TempDir.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace Soak
{

const char* const FullDisk::Source = "tolmera-soak";

namespace
{

std::string Options(std::int64_t bytes)
{
    // Rounds up to whole 4096-byte pages: 5000 bytes gives size=8192, and 4096 stays 4096.
    return "size=" + std::to_string((bytes + 4095) / 4096 * 4096) + ",mode=0755";
}

} // namespace

bool FullDisk::Allowed(std::string& why)
{
    TestSupport::TempDir probe;
    if (::mount(Source, probe.Path().c_str(), "tmpfs", 0, Options(1 << 20).c_str()) != 0)
    {
        why = std::string("mounting a tmpfs is not allowed here: ") + std::strerror(errno);
        return false;
    }
    ::umount2(probe.Path().c_str(), MNT_DETACH);
    return true;
}

FullDisk::FullDisk(const std::string& folder, std::int64_t bytes) : _folder(folder)
{
    ::mkdir(folder.c_str(), 0755);
    if (::mount(Source, folder.c_str(), "tmpfs", 0, Options(bytes).c_str()) != 0)
        throw std::runtime_error("cannot mount a tmpfs at " + folder + ": " + std::strerror(errno));
}

FullDisk::~FullDisk()
{
    if (::umount2(_folder.c_str(), 0) != 0)
        ::umount2(_folder.c_str(), MNT_DETACH);
}

void FullDisk::Grow(std::int64_t bytes)
{
    if (::mount(Source, _folder.c_str(), "tmpfs", MS_REMOUNT, Options(bytes).c_str()) != 0)
        throw std::runtime_error("cannot grow the tmpfs at " + _folder + ": " + std::strerror(errno));
}

} // namespace Soak
