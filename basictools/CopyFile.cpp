/*
 * Copies a file by plain reads and writes: CopyFile() opens the source, creates the target
 * exclusively with the source's permission bits, runs CopyAll() between the two descriptors and,
 * on any failure after the target exists, unlinks it before throwing std::system_error. UniqueFd
 * closes both descriptors on every exit path.
 */
#include "basictools/CopyFile.h"

#include "basictools/UniqueFd.h"
#include "basictools/WriteAll.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace Tolmera
{

namespace
{

[[noreturn]] void Throw(const std::string& what)
{
    // A write that took nothing leaves no reason behind.
    throw std::system_error(errno != 0 ? errno : EIO, std::generic_category(), what);
}

// For failures after `to` was made: what failed is not left behind.
[[noreturn]] void RemoveAndThrow(const std::string& to, const std::string& what)
{
    // unlink() may change errno, so the cause of the first failure is saved and restored for
    // Throw().
    const int error = errno;
    ::unlink(to.c_str());
    errno = error;
    Throw(what);
}

} // namespace

CopyOutcome CopyAll(int in, int out)
{
    // One 64 KiB buffer, whatever the file's size.
    std::vector<char> buffer(64 * 1024);
    for (;;)
    {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        // An interrupted read is retried; any other read error ends the copy with errno as read()
        // left it.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return CopyOutcome::ReadFailed;
        if (n == 0)
            return CopyOutcome::Copied;
        // With errno zeroed, a failed write leaves only what the write itself set, or 0, which
        // Throw() turns into EIO.
        errno = 0;
        if (!WriteAll(out, buffer.data(), static_cast<std::size_t>(n)))
            return CopyOutcome::WriteFailed;
    }
}

void CopyFile(const std::string& from, const std::string& to)
{
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st = {};
    if (!in.Valid() || ::fstat(in.Get(), &st) != 0)
        Throw("cannot read " + from);
    // The 0777 mask keeps the permission bits only; file type, setuid, setgid and sticky bits are
    // dropped.
    const mode_t mode = st.st_mode & 0777;

    // O_EXCL fails when `to` exists, so an existing file is neither overwritten nor, on this path,
    // removed.
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!out.Valid())
        Throw("cannot create " + to);
    const std::string what = "cannot copy " + from + " to " + to;
    const CopyOutcome outcome = CopyAll(in.Get(), out.Get());
    if (outcome == CopyOutcome::ReadFailed)
        RemoveAndThrow(to, what + ": reading failed");
    if (outcome == CopyOutcome::WriteFailed)
        RemoveAndThrow(to, what + ": writing failed");
    // open() applied the umask to the mode.
    if (::fchmod(out.Get(), mode) != 0)
        RemoveAndThrow(to, what + ": setting its permissions failed");
    // Releasing first keeps UniqueFd from closing the descriptor again; a failure that close()
    // reports counts as a failed write.
    if (::close(out.Release()) != 0)
        RemoveAndThrow(to, what + ": writing failed");
}

} // namespace Tolmera
