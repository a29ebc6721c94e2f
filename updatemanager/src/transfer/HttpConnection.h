#pragma once

#include <Poco/Exception.h>

#include <chrono>
#include <functional>
#include <ios>
#include <memory>
#include <string>

namespace Poco::Net
{
class HTTPClientSession;
class SocketAddress;
class StreamSocket;
} // namespace Poco::Net

namespace Tolmera::UpdateManager
{

/// A wait that ended before what it waited for came. Its what() names the
/// wait and, when the wait ran out, its limit: "the wait for the connection
/// ran out after 10 s"; when the wait check ended it, "the wait for the
/// connection was called off".
class WaitEnded : public Poco::TimeoutException
{
public:
    WaitEnded(const std::string& wait, bool ranOut, std::chrono::milliseconds limit);
    const char* what() const noexcept override { return _text.c_str(); }

    /// The text of what() for such a wait.
    static std::string Text(const std::string& wait, bool ranOut, std::chrono::milliseconds limit);

private:
    std::string _text;
};

/// The connection of an HTTP(S) client session, as the session uses it:
/// connected (over TLS, its handshake too) without blocking and waited for
/// in slices, between which the wait check may end the wait; read straight
/// into the caller's buffer, as much as one receive gives. Over TLS no read
/// waits for a record to be whole, and every connection made checks that
/// the server's certificate names the host (the networking library leaves
/// that check out for names that resolve to a loopback address).
///
/// A connection is the client session itself: NewClientSession() makes one
/// and hands out both views of it. A failed connect throws what
/// ThrowConnectError() throws.
class HttpConnection
{
public:
    /// Longest wait between two looks at the wait check.
    static constexpr std::chrono::milliseconds WaitSlice{100};

    virtual ~HttpConnection() = default;

    /// Bytes read (more than 0), 0 when the connection ended in an orderly
    /// way, less than 0 when nothing can be handed out yet (a TLS record not
    /// yet whole). Throws what the library throws for a failed connection.
    virtual int ReadSome(char* buffer, std::streamsize length) = 0;

    virtual Poco::Net::StreamSocket& Socket() = 0;

    /// Bytes are ready without a look at the socket (TLS: decrypted and not
    /// handed out yet, which the socket's readiness does not show).
    virtual bool Pending() { return false; }

    /// Asked before every look at the socket while waiting; false ends the
    /// wait. Empty: wait until the limit.
    void SetWaitCheck(std::function<bool()> keepWaiting) { _keepWaiting = std::move(keepWaiting); }

    /// Waits until the socket is ready for `events` (poll(2) events; for
    /// POLLIN, bytes already Pending() count), closed or failed, in slices of
    /// at most WaitSlice: true then, false when `limit` passed or the wait
    /// check ended the wait first. Throws Poco::Net::InvalidSocketException
    /// when there is no socket.
    bool WaitUntilReady(short events, std::chrono::steady_clock::time_point limit);

    /// Without waiting: whether the socket has something to read, was
    /// closed or failed, or bytes are Pending().
    bool HasInput();

protected:
    /// Connects without blocking, then waits for the connection until
    /// `limit`, which is `timeout` after the connect began; throws WaitEnded
    /// when the wait ends first.
    void ConnectInSlices(const Poco::Net::SocketAddress& address, std::chrono::steady_clock::time_point limit,
                         std::chrono::milliseconds timeout);

private:
    std::function<bool()> _keepWaiting;
};

/// A client session of the networking library for the host and port, an
/// HTTPS one (with the default client context) when `secure`, with the
/// time-out `timeoutSeconds` for connecting and for each piece of data;
/// `connection` is set to its connection.
std::unique_ptr<Poco::Net::HTTPClientSession> NewClientSession(bool secure, const std::string& host,
                                                               unsigned short port, int timeoutSeconds,
                                                               HttpConnection*& connection);

/// Throws for a connect to `address` that failed with the system error
/// `code`: what the networking library throws for that error when its
/// what() names the reason (ConnectionRefusedException: "Connection
/// refused"), else a Poco::Net::NetException whose what() is the system's
/// reason ("Network is unreachable"), where the library's names it only in
/// its message. A failed request's log line shows what().
[[noreturn]] void ThrowConnectError(int code, const Poco::Net::SocketAddress& address);

} // namespace Tolmera::UpdateManager
