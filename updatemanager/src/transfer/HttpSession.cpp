#include "updatemanager/src/transfer/HttpSession.h"

#include "basictools/CLog.h"
#include "basictools/JsonReader.h"
#include "basictools/Paths.h"
#include "updatemanager/src/transfer/ResponseReader.h"

#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/MessageHeader.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketImpl.h>
#include <Poco/Net/X509Certificate.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <typeinfo>

namespace Tolmera::UpdateManager
{

namespace Detail
{

/// A failed connect whose what() is the system's reason ("Network is
/// unreachable"); the library's own exception for such an error names the
/// reason only in its message.
class ConnectError : public Poco::Net::NetException
{
public:
    ConnectError(int code, const std::string& address)
        : NetException(std::strerror(code), address, code), _reason(std::strerror(code))
    {
    }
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

/// Throws for a connect that failed with the error `code` what the library
/// throws for it when that names the reason in what() (a refused connect:
/// ConnectionRefusedException, "Connection refused"), else a ConnectError:
/// the log line of a failed request shows what().
[[noreturn]] void ThrowConnectError(int code, const Poco::Net::SocketAddress& address)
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
    throw ConnectError(code, address.toString());
}

/// The socket of a client session, as the session reads it: connected in
/// slices, between which the wait check may end the wait, and read straight
/// into the caller's buffer, as much as one receive gives.
class Connection
{
public:
    virtual ~Connection() = default;

    /// Bytes read (more than 0), 0 when the connection ended in an orderly
    /// way, less than 0 when nothing can be handed out yet (a TLS record not
    /// yet whole). Throws what the library throws for a failed connection.
    virtual int ReadSome(char* buffer, std::streamsize length) = 0;

    virtual Poco::Net::StreamSocket& Socket() = 0;

    /// Bytes are ready without a look at the socket (TLS: decrypted and not
    /// handed out yet, which the socket's readiness does not show).
    virtual bool Pending() { return false; }

    void SetWaitCheck(std::function<bool()> keepWaiting) { _keepWaiting = std::move(keepWaiting); }

protected:
    /// Waits until the socket is ready for `events`, in slices, at most
    /// until `limit`; throws Poco::TimeoutException when the time is up or
    /// the wait check ends the wait.
    void WaitUntilReady(short events, std::chrono::steady_clock::time_point limit)
    {
        const int fd = Socket().impl()->sockfd();
        for (;;)
        {
            if (_keepWaiting && !_keepWaiting())
                throw Poco::TimeoutException("the wait was ended");
            const auto left = limit - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero())
                throw Poco::TimeoutException("connecting took too long");
            const auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::min<std::chrono::steady_clock::duration>(left, HttpSession::WaitSlice));
            pollfd ready{fd, events, 0};
            const int n = ::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(slice.count(), 1)));
            if (n > 0 || (n < 0 && errno != EINTR))
                return;
        }
    }

    /// Connects without blocking, then waits in slices for the connection.
    void ConnectInSlices(const Poco::Net::SocketAddress& address, const Poco::Timespan& timeout)
    {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::microseconds(timeout.totalMicroseconds());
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
        WaitUntilReady(POLLOUT, limit);
        const int error = Socket().impl()->socketError();
        if (error != 0)
            ThrowConnectError(error, address);
    }

    std::function<bool()> _keepWaiting;
};

/// A plain client session whose connect waits in slices; once connected
/// the socket blocks again (it is read only after poll said readable).
class PlainSession : public Poco::Net::HTTPClientSession, public Connection
{
public:
    using HTTPClientSession::HTTPClientSession;
    int ReadSome(char* buffer, std::streamsize length) override { return read(buffer, length); }
    Poco::Net::StreamSocket& Socket() override { return socket(); }

protected:
    void connect(const Poco::Net::SocketAddress& address) override
    {
        ConnectInSlices(address, getTimeout());
        socket().setBlocking(true);
        socket().setReceiveTimeout(getTimeout());
        socket().setSendTimeout(getTimeout());
        socket().setNoDelay(true);
    }
};

/// An HTTPS session whose connect and handshake wait in slices, whose reads
/// never wait for a record to be whole (the socket stays non-blocking), and
/// which checks, on every connection it makes, that the server's
/// certificate names the host: the library leaves that check out for names
/// that resolve to a loopback address.
class SecureSession : public Poco::Net::HTTPSClientSession, public Connection
{
public:
    using HTTPSClientSession::HTTPSClientSession;
    int ReadSome(char* buffer, std::streamsize length) override { return read(buffer, length); }
    Poco::Net::StreamSocket& Socket() override { return socket(); }
    bool Pending() override { return socket().available() > 0; }

protected:
    void connect(const Poco::Net::SocketAddress& address) override
    {
        const auto limit =
            std::chrono::steady_clock::now() + std::chrono::microseconds(getTimeout().totalMicroseconds());
        Poco::Net::SecureStreamSocket secure(socket());
        if (secure.getPeerHostName().empty())
            secure.setPeerHostName(getHost());
        ConnectInSlices(address, getTimeout());
        for (;;)
        {
            const int done = secure.completeHandshake();
            if (done == 1)
                break;
            if (done == Poco::Net::SecureStreamSocket::ERR_SSL_WANT_READ)
                WaitUntilReady(POLLIN, limit);
            else if (done == Poco::Net::SecureStreamSocket::ERR_SSL_WANT_WRITE)
                WaitUntilReady(POLLOUT, limit);
            else
                throw Poco::Net::SSLConnectionUnexpectedlyClosedException("the TLS handshake ended");
        }
        socket().setReceiveTimeout(getTimeout());
        socket().setSendTimeout(getTimeout());
        socket().setNoDelay(true);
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

} // namespace Detail

namespace
{

const char* const Category = "web";

// Size of one receive from the connection.
constexpr std::size_t ReadAheadSize = 256 * 1024;

// 0: the default JsonTimeLimit.
std::atomic<std::int64_t> jsonTimeLimitMs{0};

std::chrono::milliseconds JsonLimit()
{
    const std::int64_t ms = jsonTimeLimitMs.load();
    return ms > 0 ? std::chrono::milliseconds(ms) : HttpSession::JsonTimeLimit;
}

// A client session with the time-out of every session; `connection` is set
// to its socket's reader.
template <class Session>
std::unique_ptr<Poco::Net::HTTPClientSession> NewClientSession(const std::string& host, unsigned short port,
                                                               Detail::Connection*& connection)
{
    auto session = std::make_unique<Session>(host, port);
    session->setTimeout(Poco::Timespan(HttpSession::TimeoutSeconds, 0));
    connection = session.get();
    return session;
}

bool IsAcceptedStatus(int status)
{
    return status == 200 || status == 201 || status == 202 || status == 206 || status == 302;
}

// Every value of the field `name` (the library keeps repeated fields).
std::vector<std::string> AllValues(const Poco::Net::MessageHeader& fields, const std::string& name)
{
    std::vector<std::string> values;
    for (const auto& [field, value] : fields)
        if (Poco::icompare(field, name) == 0)
            values.push_back(value);
    return values;
}

bool HasToken(const std::string& value, const std::string& token)
{
    std::istringstream in(value);
    std::string part;
    while (std::getline(in, part, ','))
    {
        const auto first = part.find_first_not_of(" \t");
        const auto last = part.find_last_not_of(" \t");
        if (first != std::string::npos && Poco::icompare(part.substr(first, last - first + 1), token) == 0)
            return true;
    }
    return false;
}

// "1234" as a size, or -1 for anything that is no decimal size of 1 to 18 digits.
std::int64_t SizeOf(const std::string& text)
{
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::stoll(text);
}

} // namespace

void HttpSession::SetJsonTimeLimit(std::chrono::milliseconds limit)
{
    jsonTimeLimitMs.store(limit.count());
}

HttpSession::HttpSession() : _answer(std::make_unique<ResponseReader>())
{
    // Not in the initialiser list: `_connection`, declared later, would be reset.
    _client = NewClientSession<Detail::PlainSession>(std::string(), 0, _connection);
    _connection->SetWaitCheck([this] { return KeepWaiting(); });
}

HttpSession::~HttpSession() = default;

void HttpSession::SetOffset(std::int64_t offset)
{
    _offset.store(offset);
}

void HttpSession::ReplaceClientSession(bool secure, const std::string& host, unsigned short port)
{
    _client = secure ? NewClientSession<Detail::SecureSession>(host, port, _connection)
                     : NewClientSession<Detail::PlainSession>(host, port, _connection);
    _connection->SetWaitCheck([this] { return KeepWaiting(); });
    _client->setKeepAlive(true);
}

void HttpSession::CloseConnection()
{
    _client->reset();
}

// A kept-alive connection that the server has closed meanwhile (or that
// holds bytes no request asked for) is dropped before it is used: else the
// request would be sent into it and its answer never come.
void HttpSession::DropClosedConnection()
{
    if (!_client->connected())
        return;
    const int fd = _connection->Socket().impl()->sockfd();
    pollfd idle{fd, POLLIN, 0};
    if (fd < 0 || ::poll(&idle, 1, 0) != 0 || _connection->Pending())
        CloseConnection();
}

void HttpSession::EndBody()
{
    // Bytes left on a kept-alive connection would be read as the next
    // answer's head.
    const bool consumed = _answer->BodyOutcome() == ResponseReader::Outcome::Complete && _aheadBegin == _aheadEnd;
    if (!consumed || !_keepConnection || _waitEnded)
        CloseConnection();
    _inBody = false;
}

bool HttpSession::KeepWaiting() const
{
    if (_hasDeadline && std::chrono::steady_clock::now() >= _deadline)
        return false;
    return !_keepWaiting || _keepWaiting();
}

bool HttpSession::WaitForData()
{
    // One poll(2) per look: the library's Socket::poll sets up and tears
    // down an epoll instance each time, four system calls per receive.
    const int fd = _connection->Socket().impl()->sockfd();
    if (fd < 0)
        throw Poco::Net::InvalidSocketException();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(TimeoutSeconds);
    for (;;)
    {
        if (!KeepWaiting())
            return false;
        if (_connection->Pending())
            return true;
        const auto left = limit - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return false;
        const auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::min<std::chrono::steady_clock::duration>(left, WaitSlice));
        pollfd ready{fd, POLLIN, 0};
        const int n = ::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(slice.count(), 1)));
        // Readable, closed or failed: the read that follows tells which.
        if (n > 0 || (n < 0 && errno != EINTR))
            return true;
    }
}

// Reads what arrives next into the empty read-ahead buffer: false when
// nothing came (the wait ended: _waitEnded; or the connection ended: the
// answer is told).
bool HttpSession::Refill()
{
    _aheadBegin = _aheadEnd = 0;
    // Allocated on first use: every catalogue product holds a session, most
    // of which never transfer anything.
    if (_readAhead.empty())
        _readAhead.resize(ReadAheadSize);
    auto want = static_cast<std::streamsize>(_readAhead.size());
    // Never past a body's length: what follows belongs to no answer.
    if (_answer->Remaining() > 0)
        want = static_cast<std::streamsize>(std::min<std::int64_t>(_answer->Remaining(), want));
    try
    {
        for (;;)
        {
            if (!WaitForData())
            {
                _waitEnded = true;
                return false;
            }
            const int got = _connection->ReadSome(_readAhead.data(), want);
            if (got > 0)
            {
                _aheadEnd = static_cast<std::size_t>(got);
                return true;
            }
            if (got == 0)
            {
                _answer->EndOfInput();
                return false;
            }
            // A TLS record that is not whole yet: wait for the rest.
        }
    }
    catch (const std::exception&)
    {
        _waitEnded = true;
        _connectionError = true;
        return false;
    }
}

void HttpSession::UpdateProgress()
{
    const auto total = _offset.load() + _contentLength.load();
    _progress.store(total > 0 ? static_cast<double>(_written.load()) / static_cast<double>(total) : 0.0);
}

void HttpSession::Request(const std::string& url, const std::map<std::string, std::string>& headers)
{
    if (_inBody)
        EndBody();
    _result = ResultCode::None;
    _progress.store(0.0);
    _received = 0;
    _continuesAtOffset = true;
    _malformed = false;
    _waitEnded = false;
    _accepted = false;

    CLog* log = &Logger();
    try
    {
        const bool secure = boost::algorithm::istarts_with(url, "https://");
        std::string address = url;
        if (!secure && !boost::algorithm::istarts_with(url, "http://"))
            address = "http://" + url;
        const Poco::URI uri(address);

        std::vector<std::string> segments;
        uri.getPathSegments(segments);
        _extension =
            segments.empty() || HoldsControlByte(segments.back()) ? std::string() : FileNameExtension(segments.back());

        const bool isSecure = dynamic_cast<Poco::Net::HTTPSClientSession*>(_client.get()) != nullptr;
        if (isSecure != secure || _client->getHost() != uri.getHost() || _client->getPort() != uri.getPort())
            ReplaceClientSession(secure, uri.getHost(), uri.getPort());

        DropClosedConnection();
        const std::string target = EncodeTarget(uri.getPathEtc().empty() ? std::string("/") : uri.getPathEtc());
        log->Log(Category, LogLevel::Info, "Request URI: ", target);
        // A kept-alive connection the server closes just as the request
        // goes out gives no answer at all: the request goes once more, on
        // a connection of its own.
        const bool reused = _client->connected();
        bool answered = Exchange(target, uri.getUserInfo(), headers);
        if (!answered && reused)
        {
            CloseConnection();
            answered = Exchange(target, uri.getUserInfo(), headers);
        }
        if (!answered)
            ThrowUnlessHead();
        ReadAnswer(target);
    }
    catch (const std::exception& e)
    {
        log->Log(Category, LogLevel::Error, "Error connecting to ", UrlForLog(url), ": ", e.what());
        _accepted = false;
        _inBody = false;
        CloseConnection();
        _result = ResultCode::ConnectionFailed;
    }
}

void HttpSession::SendRequest(const std::string& target, const std::string& userInfo,
                              const std::map<std::string, std::string>& headers)
{
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target, Poco::Net::HTTPMessage::HTTP_1_1);
    if (!userInfo.empty())
    {
        const auto colon = userInfo.find(':');
        const std::string user = userInfo.substr(0, colon);
        const std::string password = colon == std::string::npos ? std::string() : userInfo.substr(colon + 1);
        Logger().Log(Category, LogLevel::Debug, "Authenticate with ", user);
        Poco::Net::HTTPBasicCredentials(user, password).authenticate(request);
    }
    for (const auto& [name, value] : headers)
        request.set(name, value);
    const std::int64_t offset = _offset.load();
    if (offset > 0)
        request.set("Range", "bytes=" + std::to_string(offset) + "-");
    // Flushed now: the answer is read by us, in slices.
    _client->sendRequest(request).flush();
}

// Sends the request and reads the answer's head, interim answers passed
// over. False when the connection ended (or failed) before a single byte
// came back; throws for every other answer without a head (a failed
// connection, as a reset is).
bool HttpSession::Exchange(const std::string& target, const std::string& userInfo,
                           const std::map<std::string, std::string>& headers)
{
    _waitEnded = false;
    _connectionError = false;
    try
    {
        SendRequest(target, userInfo, headers);
    }
    catch (const Poco::Net::NetException&)
    {
        if (!_client->connected())
            throw;
        return false; // written into a connection the server had closed
    }
    _answer->Reset();
    _aheadBegin = _aheadEnd = 0;
    std::size_t received = 0;
    while (_answer->HeadOutcome() == ResponseReader::Outcome::NeedMore)
    {
        if (_aheadBegin == _aheadEnd && !Refill())
            break;
        received += _aheadEnd - _aheadBegin;
        _aheadBegin += _answer->TakeHead(_readAhead.data() + _aheadBegin, _aheadEnd - _aheadBegin);
    }
    const ResponseReader::Outcome outcome = _answer->HeadOutcome();
    if (received == 0 && (outcome == ResponseReader::Outcome::EndedEarly || _connectionError))
        return false;
    ThrowUnlessHead();
    return true;
}

void HttpSession::ThrowUnlessHead() const
{
    switch (_answer->HeadOutcome())
    {
    case ResponseReader::Outcome::Complete:
        return;
    case ResponseReader::Outcome::Malformed:
        throw std::runtime_error("the answer is malformed: " + _answer->Error());
    case ResponseReader::Outcome::EndedEarly:
        throw std::runtime_error("the connection ended before the answer's head did");
    case ResponseReader::Outcome::NeedMore:
        break;
    }
    if (_connectionError)
        throw std::runtime_error("the connection failed before the answer's head ended");
    throw Poco::TimeoutException("no answer");
}

// What the head says: status, framing, lengths, name. A refused answer is
// read (its start kept for the log) and ends with Failed.
void HttpSession::ReadAnswer(const std::string& target)
{
    const std::string& head = _answer->Head();
    Poco::Net::MessageHeader fields;
    {
        const auto lineEnd = head.find('\n');
        std::istringstream in(lineEnd == std::string::npos ? std::string("\r\n") : head.substr(lineEnd + 1) + "\r\n");
        fields.read(in);
    }
    CLog* log = &Logger();
    if (log->IsEnabled(Category, LogLevel::Debug))
        log->Log(Category, LogLevel::Debug, "Response Header: ", head);
    const std::string connection = fields.get("Connection", std::string());
    _keepConnection =
        head.compare(0, 8, "HTTP/1.1") == 0 ? !HasToken(connection, "close") : HasToken(connection, "keep-alive");

    if (!StartBody(target, fields))
        return;
    AcceptStatus(target, fields);
    if (fields.has("Content-Disposition"))
    {
        // A name holding a control byte is no usable name: the address's
        // extension stays, as without the header.
        const std::string name = FileNameFromDisposition(fields.get("Content-Disposition"));
        if (name.find('.') != std::string::npos && !HoldsControlByte(name))
            _extension = FileNameExtension(name);
    }
    UpdateProgress();
}

// Frames the body from the fields; false, with the request failed and the
// connection closed, when they frame none soundly.
bool HttpSession::StartBody(const std::string& target, const Poco::Net::MessageHeader& fields)
{
    const std::vector<std::string> lengths = AllValues(fields, "Content-Length");
    // A length that is no number at all is no answer to read (a failed
    // connection); one that is a number but frames no body soundly is refused
    // below.
    for (const std::string& length : lengths)
    {
        Poco::Int64 number = 0;
        if (!length.empty() && !Poco::NumberParser::tryParse64(length, number))
            throw std::runtime_error("the answer's Content-Length \"" + length + "\" is not a number");
    }
    const ResponseReader::Frame frame =
        ResponseReader::BodyFraming(_answer->Status(), AllValues(fields, "Transfer-Encoding"), lengths);
    std::string unsound = frame.error;
    if (unsound.empty() && frame.framing == ResponseReader::Framing::Length &&
        frame.length > std::numeric_limits<std::int64_t>::max() - _offset.load())
        unsound = "the answer's length does not fit after the offset";
    if (!unsound.empty())
    {
        _malformed = true;
        _result = ResultCode::Failed;
        CloseConnection();
        Logger().Log(Category, LogLevel::Error, "Request ", target, " failed: ", unsound);
        return false;
    }
    _answer->StartBody(frame);
    _inBody = true;
    _contentLength.store(frame.framing == ResponseReader::Framing::Length ? frame.length : -1);
    return true;
}

// Whether the status (and for a 416 its range) is accepted, and whether the
// body continues the resource at the offset; a refused answer is logged.
void HttpSession::AcceptStatus(const std::string& target, const Poco::Net::MessageHeader& fields)
{
    CLog* log = &Logger();
    const int status = _answer->Status();
    const std::int64_t offset = _offset.load();
    _accepted = IsAcceptedStatus(status);
    if (status == 416)
    {
        // Without a range the answer says nothing of the resource: a failed
        // connection, as a lookup of the missing field fails.
        if (!fields.has("Content-Range"))
            throw std::runtime_error("the answer 416 has no Content-Range, response:\n" + _answer->Head());
        // Accepted only when the resource ends right at the offset.
        const std::string range = fields.get("Content-Range", std::string());
        const auto slash = range.rfind('/');
        const std::int64_t size = slash == std::string::npos ? -1 : SizeOf(range.substr(slash + 1));
        if (size >= 0)
        {
            _contentLength.store(size - offset);
            _accepted = size == offset;
        }
        else if (!range.empty())
        {
            log->Log(Category, LogLevel::Error, "Bad response header: Content-Range: ", range);
        }
    }
    if (offset > 0 && _accepted)
    {
        if (status == 206)
            _continuesAtOffset =
                fields.get("Content-Range", std::string()).rfind("bytes " + std::to_string(offset) + "-", 0) == 0;
        else
            _continuesAtOffset = status == 416;
    }
    if (status == 302)
        log->Log(Category, LogLevel::Warning, "Request ", target,
                 " answered 302, which is not followed; Location: ", fields.get("Location", std::string()));

    // No "Accept-Encoding" is sent: a coded body is not the resource.
    const std::string coding = fields.get("Content-Encoding", std::string());
    if (_accepted && !coding.empty() && Poco::icompare(coding, "identity") != 0)
    {
        _accepted = false;
        EndBody();
        _result = ResultCode::Failed;
        log->Log(Category, LogLevel::Error, "Request ", target, " failed: the answer is in the Content-Encoding \"",
                 coding, "\", which was not asked for");
    }
    else if (!_accepted)
    {
        LogRefusedAnswer(target);
    }
}

void HttpSession::LogRefusedAnswer(const std::string& target)
{
    std::ostringstream buffer;
    buffer << _answer->Head() << "\r\n";
    // Only the start of the body is kept; the rest is left unread (EndBody
    // closes the connection).
    const auto head = static_cast<std::int64_t>(buffer.tellp());
    std::int64_t kept = 0;
    while (kept < static_cast<std::int64_t>(MaxLoggedBody) && Poll())
    {
        ReadChunk(buffer, MaxLoggedBody - static_cast<std::size_t>(kept));
        kept = static_cast<std::int64_t>(buffer.tellp()) - head;
    }
    if (_inBody)
        EndBody();
    _result = ResultCode::Failed;
    Logger().Log(Category, LogLevel::Error, "Request ", target, " failed,\n  response:\n", buffer.str());
}

bool HttpSession::Poll()
{
    if (!_inBody)
        return false;
    // The framing already at hand tells whether the body has ended; Poll
    // itself never waits.
    while (_aheadBegin < _aheadEnd && !_answer->AtContent() &&
           _answer->BodyOutcome() == ResponseReader::Outcome::NeedMore)
        _aheadBegin += _answer->TakeBody(_readAhead.data() + _aheadBegin, _aheadEnd - _aheadBegin, 0).taken;
    switch (_answer->BodyOutcome())
    {
    case ResponseReader::Outcome::Complete:
        _result = ResultCode::Complete;
        EndBody();
        return false;
    case ResponseReader::Outcome::Malformed:
        _malformed = true;
        _result = ResultCode::Failed;
        EndBody();
        Logger().Log(Category, LogLevel::Error, "The answer's body is malformed: ", _answer->Error());
        return false;
    case ResponseReader::Outcome::EndedEarly:
        // An orderly close before the body's own end is an interruption:
        // a proxy ends a stalled upstream that way.
        _result = ResultCode::Interrupted;
        EndBody();
        return false;
    case ResponseReader::Outcome::NeedMore:
        break;
    }
    if (_waitEnded)
    {
        EndBody();
        const std::int64_t length = _contentLength.load();
        const bool shortOfEnd = length < 0 || _written.load() < _offset.load() + length;
        _result = shortOfEnd ? ResultCode::Interrupted : ResultCode::Failed;
        return false;
    }
    return true;
}

// Takes framing until content is at hand: true then; false once the body
// has ended, broke or the wait ended.
bool HttpSession::Fill()
{
    for (;;)
    {
        if (_answer->BodyOutcome() != ResponseReader::Outcome::NeedMore)
            return false;
        if (_aheadBegin < _aheadEnd)
        {
            if (_answer->AtContent())
                return true;
            _aheadBegin += _answer->TakeBody(_readAhead.data() + _aheadBegin, _aheadEnd - _aheadBegin, 0).taken;
            continue;
        }
        if (_waitEnded || !Refill())
            return false;
    }
}

bool HttpSession::HasMoreBody()
{
    const bool more = Fill();
    if (_waitEnded)
        CloseConnection();
    return more;
}

std::int64_t HttpSession::ReadChunk(std::ostream& out, std::size_t most)
{
    // What has arrived is handed out at once: a slow server is not waited
    // for until a whole chunk is there.
    std::size_t n = 0;
    most = std::min(most, ChunkSize);
    if (most > 0 && Fill())
    {
        const ResponseReader::Piece piece =
            _answer->TakeBody(_readAhead.data() + _aheadBegin, _aheadEnd - _aheadBegin, most);
        _aheadBegin += piece.taken;
        if (piece.size > 0)
        {
            out.write(piece.content, static_cast<std::streamsize>(piece.size));
            n = piece.size;
        }
    }
    if (n > 0)
    {
        _written.store(out ? static_cast<std::int64_t>(out.tellp()) : -1);
        UpdateProgress();
        _received += static_cast<std::int64_t>(n);
    }
    if (_waitEnded)
        CloseConnection();
    return static_cast<std::int64_t>(n);
}

bool HttpSession::GetJson(const std::string& url, boost::property_tree::ptree& out,
                          const std::map<std::string, std::string>& headers)
{
    std::stringstream body(std::ios::in | std::ios::out);
    CLog* log = &Logger();

    // The whole fetch, request included, has a time limit: a server that
    // trickles its answer cannot hold the caller.
    const auto limit = JsonLimit();
    _deadline = std::chrono::steady_clock::now() + limit;
    _hasDeadline = true;
    struct DeadlineOff
    {
        bool& on;
        ~DeadlineOff() { on = false; }
    } deadlineOff{_hasDeadline};

    Request(url, headers);
    if (!IsOk())
    {
        if (_result == ResultCode::ConnectionFailed && std::chrono::steady_clock::now() >= _deadline)
            log->Log(Category, LogLevel::Error, "The answer did not arrive within ", limit.count(), " ms");
        return false;
    }

    // Only so much is read: a longer answer is refused like one that is not
    // JSON, and the rest is left unread.
    bool tooLong = _contentLength.load() > MaxJsonSize;
    std::int64_t size = 0;
    while (!tooLong && Poll())
    {
        ReadChunk(body, static_cast<std::size_t>(std::min<std::int64_t>(ChunkSize, MaxJsonSize + 1 - size)));
        size = static_cast<std::int64_t>(body.tellp());
        tooLong = size > MaxJsonSize;
    }
    if (tooLong)
    {
        if (_inBody)
            EndBody();
        _result = ResultCode::Failed;
        log->Log(Category, LogLevel::Error, "Invalid json format Response: the answer is longer than ", MaxJsonSize,
                 " bytes");
        return false;
    }
    if (_result == ResultCode::Interrupted && std::chrono::steady_clock::now() >= _deadline)
        log->Log(Category, LogLevel::Error, "The answer did not arrive within ", limit.count(), " ms");

    switch (_result)
    {
    case ResultCode::Complete:
        break;
    case ResultCode::Interrupted:
        log->Log(Category, LogLevel::Error, "Failed to get resources, connection interrupted.");
        return false;
    case ResultCode::ConnectionFailed:
        log->Log(Category, LogLevel::Error, "Failed to get resources, connection failed.");
        return false;
    default:
        log->Log(Category, LogLevel::Error, "Failed to get resources. Unknown error.");
        return false;
    }

    try
    {
        boost::property_tree::ptree tree;
        Tolmera::ReadJson(body, tree);
        out.swap(tree);
        return true;
    }
    catch (const boost::property_tree::ptree_error& e)
    {
        log->Log(Category, LogLevel::Error, "Invalid json format Response: ", e.what());
    }
    catch (...)
    {
        log->Log(Category, LogLevel::Error, "Fatal error reading json response.");
    }
    if (log->IsEnabled(Category, LogLevel::Debug))
        log->Log(Category, LogLevel::Debug, "Received:\n", body.str());
    return false;
}

} // namespace Tolmera::UpdateManager
