/*
 * Wraps the Unix-domain socket calls the messaging code uses: connecting and listening on a path,
 * sending without SIGPIPE, reading the peer's user id, and a self-pipe that wakes a poll loop.
 * SendPending keeps unsent bytes in the caller's buffer, so the next call resumes where this one
 * stopped.
 */
#include "platform/UnixSocket.h"

#include "basictools/WriteAll.h"

#include <boost/filesystem.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <unistd.h>

namespace Tolmera::Platform
{

namespace
{

bool FillAddress(const std::string& path, sockaddr_un& address)
{
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    // The path must fit together with its terminating null, so a length equal to the size of
    // sun_path is refused; an empty path is refused too.
    if (path.empty() || path.size() >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

} // namespace

UniqueFd ConnectUnixSocket(const std::string& path)
{
    sockaddr_un address;
    if (!FillAddress(path, address))
        return UniqueFd();
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid())
        return fd;
    // A failed connect, whether there is no socket file or nobody is listening, gives an invalid
    // descriptor rather than an exception.
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        return UniqueFd();
    return fd;
}

UniqueFd ListenUnixSocket(const std::string& path)
{
    sockaddr_un address;
    if (!FillAddress(path, address))
        throw std::system_error(ENAMETOOLONG, std::generic_category(), "socket path " + path);

    const boost::filesystem::path parent = boost::filesystem::path(path).parent_path();
    boost::system::error_code ec;
    // Errors from create_directories go into ec and are not thrown; binding into a missing folder
    // then throws below.
    if (!parent.empty() && !boost::filesystem::exists(parent, ec))
    {
        boost::filesystem::create_directories(parent, ec);
        ::chmod(parent.c_str(), 0755);
    }

    struct stat st = {};
    // Only a leftover socket is removed before bind. lstat does not follow a symlink, and any
    // other file at the path makes bind fail.
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        ::unlink(path.c_str());

    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid())
        throw std::system_error(errno, std::generic_category(), "socket");
    if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        throw std::system_error(errno, std::generic_category(), "bind " + path);
    ::chmod(path.c_str(), 0666);
    if (::listen(fd.Get(), 16) != 0)
        throw std::system_error(errno, std::generic_category(), "listen " + path);
    return fd;
}

bool SendAll(int fd, const char* data, std::size_t size)
{
    return WriteAllWith([fd](const char* d, std::size_t n) { return ::send(fd, d, n, MSG_NOSIGNAL); }, data, size);
}

bool SendAll(int fd, const std::string& bytes)
{
    return SendAll(fd, bytes.data(), bytes.size());
}

bool SendPending(int fd, std::string& pending)
{
    std::size_t done = 0;
    bool alive = true;
    while (done < pending.size())
    {
        // MSG_DONTWAIT keeps this call from blocking even on a blocking socket, and MSG_NOSIGNAL
        // turns a dropped peer into an error return.
        const ssize_t n = ::send(fd, pending.data() + done, pending.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
        {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // EAGAIN means the buffer is full but the peer is still there; a zero-byte send or any
        // other error reports the connection as dead.
        alive = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        break;
    }
    // Only the sent prefix is erased: sending 10 of 25 bytes leaves 15 queued.
    pending.erase(0, done);
    return alive;
}

bool SetNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool PeerUserId(int fd, uid_t& uid)
{
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    uid = credentials.uid;
    return true;
}

WakePipe::WakePipe()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    _read.Reset(fds[0]);
    _write.Reset(fds[1]);
}

void WakePipe::Notify() const
{
    const char c = 1;
    // A full pipe already wakes the reader, so a failed write loses nothing.
    [[maybe_unused]] ssize_t n = ::write(_write.Get(), &c, 1);
}

void WakePipe::Drain() const
{
    char buffer[64];
    // Reads until the nonblocking pipe is empty, so one poll wakeup consumes every pending
    // notification.
    while (::read(_read.Get(), buffer, sizeof(buffer)) > 0)
    {
    }
}

} // namespace Tolmera::Platform
