#pragma once

#include "basictools/UniqueFd.h"

#include <cstddef>
#include <string>
#include <sys/types.h>

namespace Tolmera::Platform
{

using ::Tolmera::UniqueFd;

/// A connected stream socket to the socket file at `path`, or an invalid fd.
UniqueFd ConnectUnixSocket(const std::string& path);

/// A listening socket bound at `path` (a stale socket file there is removed
/// first, the parent folder is created 0755). Connecting is open to every
/// user (mode 0666): services check their peers themselves. Throws
/// std::system_error on failure.
UniqueFd ListenUnixSocket(const std::string& path);

/// Sends all bytes on a socket; false when the peer is gone. Never raises
/// SIGPIPE, which a write(2) to a closed peer would (Tolmera::WriteAll is
/// for files).
bool SendAll(int fd, const char* data, std::size_t size);
bool SendAll(int fd, const std::string& bytes);

/// Sends as much of `pending` as the socket takes without blocking and
/// erases what was sent; false when the peer is gone. Never raises SIGPIPE.
bool SendPending(int fd, std::string& pending);

/// Puts a descriptor into non-blocking mode; false on failure.
bool SetNonBlocking(int fd);

/// The user id of the process at the other end of a connected socket.
bool PeerUserId(int fd, uid_t& uid);

/// A pipe whose read end wakes a poll loop; Notify is safe from any thread.
class WakePipe
{
public:
    WakePipe();
    int ReadFd() const { return _read.Get(); }
    void Notify() const;
    void Drain() const;

private:
    UniqueFd _read;
    UniqueFd _write;
};

} // namespace Tolmera::Platform
