/*
 * Builds POCO client sessions, plain or TLS, whose connect and handshake never wait past the
 * session timeout. The socket connects non-blocking, and poll(2) waits in slices of at most
 * WaitSlice, consulting the _keepWaiting callback before each slice so that a wait can be called
 * off. NewClientSession returns the session and, through its out parameter, the same object seen
 * as an HttpConnection, which the caller uses to wait and read. A wait that expires or is called
 * off throws WaitEnded. A failed connect throws either the library's specific socket exception or
 * a ConnectError carrying the system's reason.
 */
#include "updatemanager/src/transfer/HttpConnection.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketImpl.h>
#include <Poco/Net/X509Certificate.h>
#include <Poco/Timespan.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <typeinfo>

namespace Tolmera::UpdateManager
{

namespace
{

// A failed connect whose what() is the system's reason.
class ConnectError : public Poco::Net::NetException
{
public:
    // The system's text serves as both the message and the what() string; the address is the
    // exception's argument and the errno its code.
    ConnectError(int code, const std::string& address)
        : NetException(std::strerror(code), address, code), _reason(std::strerror(code))
    {
    }
    // Poco's own what() gives the exception's name; this one gives the reason.
    const char* what() const noexcept override { return _reason.c_str(); }

private:
    std::string _reason;
};

// The library's mapping of a socket error to its exceptions, which it keeps
// for its sockets.
struct SocketErrors : Poco::Net::SocketImpl
{
    using SocketImpl::error;
};

std::chrono::milliseconds Milliseconds(const Poco::Timespan& timeout)
{
    return std::chrono::milliseconds(timeout.totalMilliseconds());
}

std::chrono::steady_clock::time_point LimitAfter(const Poco::Timespan& timeout)
{
    return std::chrono::steady_clock::now() + Milliseconds(timeout);
}

bool RanOut(std::chrono::steady_clock::time_point limit)
{
    return std::chrono::steady_clock::now() >= limit;
}

// A plain client session whose connect waits in slices; once connected the
// socket blocks again (it is read only after a wait said readable).
class PlainSession : public Poco::Net::HTTPClientSession, public HttpConnection
{
public:
    using HTTPClientSession::HTTPClientSession;
    int ReadSome(char* buffer, std::streamsize length) override { return read(buffer, length); }
    Poco::Net::StreamSocket& Socket() override { return socket(); }

protected:
    // connectNB leaves the socket non-blocking. Afterwards it blocks again, with reads and sends
    // bounded by the session timeout.
    void connect(const Poco::Net::SocketAddress& address) override
    {
        ConnectInSlices(address, LimitAfter(getTimeout()), Milliseconds(getTimeout()));
        socket().setBlocking(true);
        socket().setReceiveTimeout(getTimeout());
        socket().setSendTimeout(getTimeout());
        socket().setNoDelay(true);
    }
};

// An HTTPS session whose connect and handshake wait in slices and whose
// reads never wait for a record to be whole (the socket stays
// non-blocking); the certificate must name the host.
class SecureSession : public Poco::Net::HTTPSClientSession, public HttpConnection
{
public:
    using HTTPSClientSession::HTTPSClientSession;
    int ReadSome(char* buffer, std::streamsize length) override { return read(buffer, length); }
    Poco::Net::StreamSocket& Socket() override { return socket(); }
    // Data the socket already reports as available counts as ready in WaitUntilReady and HasInput
    // before any poll.
    bool Pending() override { return socket().available() > 0; }

protected:
    void connect(const Poco::Net::SocketAddress& address) override
    {
        const auto limit = LimitAfter(getTimeout());
        Poco::Net::SecureStreamSocket secure(socket());
        // The host name is set before connecting so that the handshake has it; a name set earlier
        // is kept.
        if (secure.getPeerHostName().empty())
            secure.setPeerHostName(getHost());
        ConnectInSlices(address, limit, Milliseconds(getTimeout()));
        // completeHandshake gives 1 when it is done, or says which way it must wait. Every wait
        // uses the limit taken before the connect, so the connect and the handshake share one
        // timeout.
        for (;;)
        {
            const int done = secure.completeHandshake();
            if (done == 1)
                break;
            short events = 0;
            if (done == Poco::Net::SecureStreamSocket::ERR_SSL_WANT_READ)
                events = POLLIN;
            else if (done == Poco::Net::SecureStreamSocket::ERR_SSL_WANT_WRITE)
                events = POLLOUT;
            else
                throw Poco::Net::SSLConnectionUnexpectedlyClosedException("the TLS handshake ended");
            if (!WaitUntilReady(events, limit))
                throw WaitEnded("the TLS handshake", RanOut(limit), Milliseconds(getTimeout()));
        }
        socket().setReceiveTimeout(getTimeout());
        socket().setSendTimeout(getTimeout());
        socket().setNoDelay(true);
        // The name is checked only after the handshake. A missing certificate leaves named false,
        // and the connection is closed before the refusal is thrown.
        bool named = false;
        try
        {
            named = Poco::Net::X509Certificate::verify(secure.peerCertificate(), getHost());
        }
        catch (const Poco::Exception&)
        {
            // No certificate to look at: refused below.
        }
        if (!named)
        {
            close();
            throw Poco::Net::CertificateValidationException("the server's certificate does not name " + getHost());
        }
    }
};

// The timeout is in whole seconds. `connection` points into the session that the returned pointer
// owns and is valid only as long as that session.
template <class Session>
std::unique_ptr<Poco::Net::HTTPClientSession> MakeSession(const std::string& host, unsigned short port,
                                                          int timeoutSeconds, HttpConnection*& connection)
{
    auto session = std::make_unique<Session>(host, port);
    session->setTimeout(Poco::Timespan(timeoutSeconds, 0));
    connection = session.get();
    return session;
}

} // namespace

WaitEnded::WaitEnded(const std::string& wait, bool ranOut, std::chrono::milliseconds limit)
    : Poco::TimeoutException(Text(wait, ranOut, limit)), _text(Text(wait, ranOut, limit))
{
}

// An expired 30000 ms limit reads "ran out after 30 s" and a 1500 ms one "ran out after 1500 ms".
// A wait stopped early reads "was called off".
std::string WaitEnded::Text(const std::string& wait, bool ranOut, std::chrono::milliseconds limit)
{
    if (!ranOut)
        return "the wait for " + wait + " was called off";
    const auto ms = limit.count();
    const std::string after = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    return "the wait for " + wait + " ran out after " + after;
}

bool HttpConnection::WaitUntilReady(short events, std::chrono::steady_clock::time_point limit)
{
    // One poll(2) per look: the library's Socket::poll sets up and tears
    // down an epoll instance each time, four system calls per receive.
    const int fd = Socket().impl()->sockfd();
    if (fd < 0)
        throw Poco::Net::InvalidSocketException();
    for (;;)
    {
        // Checked before every slice, so a called-off wait ends within one WaitSlice of the
        // callback turning false.
        if (_keepWaiting && !_keepWaiting())
            return false;
        if ((events & POLLIN) != 0 && Pending())
            return true;
        const auto left = limit - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return false;
        const auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::min<std::chrono::steady_clock::duration>(left, WaitSlice));
        pollfd ready{fd, events, 0};
        // A remaining time under 1 ms casts to 0; it is raised to 1 ms so that poll(2) waits
        // instead of returning at once.
        const int n = ::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(slice.count(), 1)));
        // Ready, closed or failed: what follows tells which.
        if (n > 0 || (n < 0 && errno != EINTR))
            return true;
    }
}

bool HttpConnection::HasInput()
{
    const int fd = Socket().impl()->sockfd();
    pollfd idle{fd, POLLIN, 0};
    // A zero-timeout poll. Any event (hang-up and error included), a failing poll, a closed
    // descriptor or pending data all count as input.
    return fd < 0 || ::poll(&idle, 1, 0) != 0 || Pending();
}

void HttpConnection::ConnectInSlices(const Poco::Net::SocketAddress& address,
                                     std::chrono::steady_clock::time_point limit, std::chrono::milliseconds timeout)
{
    try
    {
        Socket().connectNB(address);
    }
    catch (const Poco::IOException& e)
    {
        // Failed at once (no route, for one): the error code says why.
        if (e.code() == 0)
            throw;
        ThrowConnectError(e.code(), address);
    }
    // A writable socket means the connect has finished, well or badly; the socket's pending error
    // then tells which.
    if (!WaitUntilReady(POLLOUT, limit))
        throw WaitEnded("the connection", RanOut(limit), timeout);
    const int error = Socket().impl()->socketError();
    if (error != 0)
        ThrowConnectError(error, address);
}

std::unique_ptr<Poco::Net::HTTPClientSession> NewClientSession(bool secure, const std::string& host,
                                                               unsigned short port, int timeoutSeconds,
                                                               HttpConnection*& connection)
{
    return secure ? MakeSession<SecureSession>(host, port, timeoutSeconds, connection)
                  : MakeSession<PlainSession>(host, port, timeoutSeconds, connection);
}

// The library maps the code to one of its exceptions. A specific subclass is passed on as it is. A
// bare NetException or IOException, which says only that something failed, is replaced by
// ConnectError with the system's reason.
void ThrowConnectError(int code, const Poco::Net::SocketAddress& address)
{
    try
    {
        SocketErrors::error(code, address.toString());
    }
    catch (const Poco::Net::NetException& e)
    {
        if (typeid(e) != typeid(Poco::Net::NetException))
            throw;
    }
    catch (const Poco::IOException& e)
    {
        if (typeid(e) != typeid(Poco::IOException))
            throw;
    }
    // Also reached when the mapping throws nothing.
    throw ConnectError(code, address.toString());
}

} // namespace Tolmera::UpdateManager
