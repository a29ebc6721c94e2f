#include "updatemanager/src/transfer/HttpSession.h"

#include "basictools/CLog.h"
#include "basictools/JsonReader.h"
#include "basictools/Paths.h"
#include "updatemanager/src/transfer/Installer.h"

#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SecureStreamSocket.h>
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
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace Tolmera::UpdateManager
{

namespace Detail
{

/// Reads body bytes straight from a client session: first what the session
/// has buffered, then from the socket into the caller's buffer, as much as
/// one receive gives.
class BodyReader
{
public:
    virtual ~BodyReader() = default;
    virtual int ReadBody(char* buffer, std::streamsize length) = 0;
    /// Bytes the session has read from the socket and not handed out yet.
    virtual int Buffered() const = 0;
    virtual Poco::Net::StreamSocket& Socket() = 0;
    /// Body bytes are ready without a look at the socket (TLS: decrypted
    /// and not handed out yet, which the socket's readiness does not show).
    virtual bool Pending() { return false; }
};

template <class Session>
class ReadableSession : public Session, public BodyReader
{
public:
    using Session::Session;
    int ReadBody(char* buffer, std::streamsize length) override { return this->read(buffer, length); }
    int Buffered() const override { return this->buffered(); }
    Poco::Net::StreamSocket& Socket() override { return this->socket(); }
};

/// An HTTPS session that checks, on every connection it makes, that the
/// server's certificate names the host: the library leaves that check out
/// for names that resolve to a loopback address.
class HostCheckingSession : public ReadableSession<Poco::Net::HTTPSClientSession>
{
public:
    using ReadableSession::ReadableSession;

    bool Pending() override { return socket().available() > 0; }

protected:
    void connect(const Poco::Net::SocketAddress& address) override
    {
        Poco::Net::HTTPSClientSession::connect(address);
        bool named = false;
        try
        {
            Poco::Net::SecureStreamSocket secure(socket());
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

// Longest framing line of a chunked body (size line or trailer line).
constexpr std::size_t MaxChunkLine = 4096;

using PlainSession = Detail::ReadableSession<Poco::Net::HTTPClientSession>;
using SecureSession = Detail::HostCheckingSession;

// 0: the default JsonTimeLimit.
std::atomic<std::int64_t> jsonTimeLimitMs{0};

std::chrono::milliseconds JsonLimit()
{
    const std::int64_t ms = jsonTimeLimitMs.load();
    return ms > 0 ? std::chrono::milliseconds(ms) : HttpSession::JsonTimeLimit;
}

// The request target: like URI::encode with the reserved characters ";,"
// (';' and ',' because the resources request joins SKUs with ';'), except
// that escapes already there stay as they are. No blank, control byte or
// byte of 0x80 and up is left, so nothing can end the request line early.
std::string EncodeTarget(const std::string& pathEtc)
{
    static const std::string Illegal = "%<>{}|\\\"^`!*'()";
    static const char* const Hex = "0123456789ABCDEF";
    std::string target;
    target.reserve(pathEtc.size());
    for (std::size_t i = 0; i < pathEtc.size(); ++i)
    {
        const auto c = static_cast<unsigned char>(pathEtc[i]);
        const bool escape = c == '%' && i + 2 < pathEtc.size() &&
                            std::isxdigit(static_cast<unsigned char>(pathEtc[i + 1])) &&
                            std::isxdigit(static_cast<unsigned char>(pathEtc[i + 2]));
        if (escape ||
            (c > 0x20 && c < 0x7F && Illegal.find(static_cast<char>(c)) == std::string::npos && c != ';' && c != ','))
        {
            target += static_cast<char>(c);
        }
        else
        {
            target += '%';
            target += Hex[c >> 4];
            target += Hex[c & 0x0F];
        }
    }
    return target;
}

// The file name of the first "filename=" token, or "" when there is none.
std::string FileNameFromDisposition(const std::string& value)
{
    std::size_t begin = 0;
    while (begin <= value.size())
    {
        const auto end = std::min(value.find_first_of("; ", begin), value.size());
        const std::string token = value.substr(begin, end - begin);
        if (token.compare(0, 9, "filename=") == 0)
        {
            std::string name = token.substr(9);
            const auto first = name.find_first_not_of('"');
            if (first == std::string::npos)
                return std::string();
            const auto last = name.find_last_not_of('"');
            return name.substr(first, last - first + 1);
        }
        begin = end + 1;
    }
    return std::string();
}

// A client session with the time-out of every session; `reader` is set to
// its raw body reader.
template <class Session>
std::unique_ptr<Poco::Net::HTTPClientSession> NewClientSession(const std::string& host, unsigned short port,
                                                               Detail::BodyReader*& reader)
{
    auto session = std::make_unique<Session>(host, port);
    session->setTimeout(Poco::Timespan(HttpSession::TimeoutSeconds, 0));
    reader = session.get();
    return session;
}

bool IsAcceptedStatus(int status)
{
    return status == 200 || status == 201 || status == 202 || status == 206 || status == 302;
}

} // namespace

std::string UrlForLog(const std::string& url)
{
    const auto scheme = url.find("://");
    const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t authorityEnd = std::min(url.find_first_of("/?#", start), url.size());
    std::size_t at = url.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
    if (at == std::string::npos || at < start)
    {
        // No user information in the authority. A '@' further on belongs to
        // the path, unless what stands before the first '/' cannot be a host
        // and port: then it is a password holding '/', which must not reach
        // the log either.
        const std::size_t end = std::min(url.find_first_of("?#", start), url.size());
        at = url.rfind('@', end == 0 ? 0 : end - 1);
        if (at == std::string::npos || at < authorityEnd)
            return url;
        const auto colon = url.find(':', start);
        if (colon == std::string::npos || colon > authorityEnd)
            return url;
        const std::string port = url.substr(colon + 1, authorityEnd - colon - 1);
        if (url[start] == '[' || port.find_first_not_of("0123456789") == std::string::npos)
            return url;
    }
    const auto colon = url.find(':', start);
    if (colon == std::string::npos || colon > at)
        return url;
    return url.substr(0, colon) + url.substr(at);
}

void HttpSession::SetJsonTimeLimit(std::chrono::milliseconds limit)
{
    jsonTimeLimitMs.store(limit.count());
}

HttpSession::HttpSession()
{
    // Not in the initialiser list: `_reader`, declared later, would be reset.
    _client = NewClientSession<PlainSession>(std::string(), 0, _reader);
}

HttpSession::~HttpSession() = default;

void HttpSession::SetOffset(std::int64_t offset)
{
    _offset.store(offset);
}

void HttpSession::ReplaceClientSession(bool secure, const std::string& host, unsigned short port)
{
    _client = secure ? NewClientSession<SecureSession>(host, port, _reader)
                     : NewClientSession<PlainSession>(host, port, _reader);
    _client->setKeepAlive(true);
}

void HttpSession::CloseConnection()
{
    _client->reset();
}

bool HttpSession::BodyConsumed() const
{
    const bool drained = _aheadBegin == _aheadEnd;
    switch (_framing)
    {
    case Framing::Length:
        return _unread <= 0 && drained;
    case Framing::Chunked:
        return _chunkPart == ChunkPart::Done;
    case Framing::UntilClose:
        return _closed && drained;
    }
    return false;
}

void HttpSession::EndBody()
{
    // Bytes left on a kept-alive connection would be read as the next
    // response's header.
    if (!BodyConsumed())
        CloseConnection();
    _response = nullptr;
}

void HttpSession::StartBody(Framing framing, std::int64_t length)
{
    _framing = framing;
    _closed = false;
    _bodyError = false;
    _unread = length;
    _chunkPart = ChunkPart::Size;
    _chunkLeft = 0;
    _chunkLine.clear();
    _aheadBegin = _aheadEnd = 0;
}

bool HttpSession::KeepWaiting() const
{
    if (_hasDeadline && std::chrono::steady_clock::now() >= _deadline)
        return false;
    return !_keepWaiting || _keepWaiting();
}

bool HttpSession::WaitForData()
{
    if (_reader->Buffered() > 0)
        return true;
    // One poll(2) per look: the library's Socket::poll sets up and tears
    // down an epoll instance each time, four system calls per receive.
    const int fd = _reader->Socket().impl()->sockfd();
    if (fd < 0)
        throw Poco::Net::InvalidSocketException();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(TimeoutSeconds);
    for (;;)
    {
        if (!KeepWaiting())
            return false;
        if (_reader->Pending())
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

void HttpSession::UpdateProgress()
{
    const auto total = _offset.load() + _contentLength.load();
    _progress.store(total > 0 ? static_cast<double>(_written.load()) / static_cast<double>(total) : 0.0);
}

void HttpSession::Request(const std::string& url, const std::map<std::string, std::string>& headers)
{
    if (_response)
        EndBody();
    _result = ResultCode::None;
    _progress.store(0.0);
    _received = 0;
    _continuesAtOffset = true;

    CLog* log = CSingleton<CLog>::Instance();
    try
    {
        const bool secure = boost::algorithm::istarts_with(url, "https://");
        std::string address = url;
        if (!secure && !boost::algorithm::istarts_with(url, "http://"))
            address = "http://" + url;

        const Poco::URI uri(address);

        std::vector<std::string> segments;
        uri.getPathSegments(segments);
        _extension = segments.empty() || HoldsControlByte(segments.back()) ? std::string()
                                                                         : FileNameExtension(segments.back());

        const std::string& host = uri.getHost();
        const unsigned short port = uri.getPort();
        const bool isSecure = dynamic_cast<Poco::Net::HTTPSClientSession*>(_client.get()) != nullptr;
        if (isSecure != secure || _client->getHost() != host || _client->getPort() != port)
            ReplaceClientSession(secure, host, port);

        std::string pathEtc = uri.getPathEtc();
        if (pathEtc.empty())
            pathEtc = "/";
        const std::string target = EncodeTarget(pathEtc);
        log->Log(Category, LogLevel::Info, "Request URI: ", target);

        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target, Poco::Net::HTTPMessage::HTTP_1_1);

        const std::string& userInfo = uri.getUserInfo();
        if (!userInfo.empty())
        {
            const auto colon = userInfo.find(':');
            const std::string user = userInfo.substr(0, colon);
            const std::string password = colon == std::string::npos ? std::string() : userInfo.substr(colon + 1);
            log->Log(Category, LogLevel::Debug, "Authenticate with ", user);
            Poco::Net::HTTPBasicCredentials(user, password).authenticate(request);
        }

        for (const auto& [name, value] : headers)
            request.set(name, value);

        const std::int64_t offset = _offset.load();
        if (offset > 0)
            request.set("Range", "bytes=" + std::to_string(offset) + "-");

        // Flushed now so that the wait for the answer can go in slices.
        _client->sendRequest(request).flush();
        if (!WaitForData())
            throw Poco::TimeoutException("no answer");
        Poco::Net::HTTPResponse response;
        std::istream& stream = _client->receiveResponse(response);
        if (stream.fail())
        {
            _accepted = false;
            CloseConnection();
            _result = ResultCode::ConnectionFailed;
            log->Log(Category, LogLevel::Error, "Connection failed.");
            return;
        }
        _response = &stream;

        // The body is read past the library's stream (see the header); the
        // framing is the one the library chose for that stream.
        const int status = response.getStatus();
        if (status < 200 || status == 204 || status == 304)
            StartBody(Framing::Length, 0);
        else if (response.getChunkedTransferEncoding())
            StartBody(Framing::Chunked, 0);
        else if (response.hasContentLength())
            StartBody(Framing::Length, response.getContentLength64());
        else
            StartBody(Framing::UntilClose, 0);

        if (log->IsEnabled(Category, LogLevel::Debug))
        {
            std::ostringstream header;
            response.write(header);
            log->Log(Category, LogLevel::Debug, "Response Header: ", header.str());
        }
        const std::string length = response.get("Content-Length", std::string());
        _contentLength.store(length.empty() ? -1 : Poco::NumberParser::parse64(length));

        _accepted = IsAcceptedStatus(status);
        if (status == 416)
        {
            const std::string range = response.get("Content-Range");
            const auto slash = range.rfind('/');
            if (slash != std::string::npos)
            {
                try
                {
                    const auto size = std::stoull(range.substr(slash + 1), nullptr, 10);
                    _contentLength.store(static_cast<std::int64_t>(size) - offset);
                    _accepted = _contentLength.load() == 0;
                }
                catch (...)
                {
                    log->Log(Category, LogLevel::Error, "Bad response header: Content-Range: ", range);
                }
            }
        }

        if (offset > 0 && _accepted)
        {
            if (status == 206)
                _continuesAtOffset =
                    response.get("Content-Range", std::string()).rfind("bytes " + std::to_string(offset) + "-", 0) == 0;
            else
                _continuesAtOffset = status == 416;
        }

        // No "Accept-Encoding" is sent: a coded body is not the resource.
        const std::string coding = response.get("Content-Encoding", std::string());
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
            std::ostringstream buffer;
            response.write(buffer);
            // Only the start of the body is kept; the rest is left unread
            // (EndBody closes the connection).
            const auto head = static_cast<std::int64_t>(buffer.tellp());
            std::int64_t kept = 0;
            while (kept < static_cast<std::int64_t>(MaxLoggedBody) && Poll())
            {
                ReadChunk(buffer, MaxLoggedBody - static_cast<std::size_t>(kept));
                kept = static_cast<std::int64_t>(buffer.tellp()) - head;
            }
            if (_response)
                EndBody();
            _result = ResultCode::Failed;
            log->Log(Category, LogLevel::Error, "Request ", target, " failed,\n  response:\n", buffer.str());
        }

        if (response.has("Content-Disposition"))
        {
            // A name holding a control byte is no usable name: the address's
            // extension stays, as without the header.
            const std::string name = FileNameFromDisposition(response.get("Content-Disposition"));
            if (name.find('.') != std::string::npos && !HoldsControlByte(name))
                _extension = FileNameExtension(name);
        }

        UpdateProgress();
    }
    catch (const std::exception& e)
    {
        log->Log(Category, LogLevel::Error, "Error connecting to ", UrlForLog(url), ": ", e.what());
        _accepted = false;
        _response = nullptr;
        CloseConnection();
        _result = ResultCode::ConnectionFailed;
    }
}

bool HttpSession::Poll()
{
    if (!_response)
        return false;

    const std::int64_t length = _contentLength.load();
    // Without "Content-Length" the body runs to its own end.
    if (!_bodyError && (BodyConsumed() || (length >= 0 && _received >= length)))
    {
        _result = ResultCode::Complete;
        EndBody();
        return false;
    }

    // An orderly close before the body's own end is an interruption too: a
    // proxy ends a stalled upstream that way.
    if (_bodyError || _closed)
    {
        EndBody(); // closes the connection: the body is not consumed
        const bool shortOfEnd = _closed || length < 0 || _written.load() < _offset.load() + length;
        _result = shortOfEnd ? ResultCode::Interrupted : ResultCode::Failed;
        return false;
    }
    return true;
}

bool HttpSession::Refill()
{
    _aheadBegin = _aheadEnd = 0;
    try
    {
        // Allocated on first use: every catalogue product holds a session,
        // most of which never transfer a body.
        if (_readAhead.empty())
            _readAhead.resize(ReadAheadSize);
        auto want = static_cast<std::streamsize>(_readAhead.size());
        if (_framing == Framing::Length)
            want = static_cast<std::streamsize>(std::min<std::int64_t>(_unread, want));
        if (!WaitForData())
        {
            _bodyError = true;
            return false;
        }
        const int got = _reader->ReadBody(_readAhead.data(), want);
        if (got <= 0)
        {
            _closed = true;
            return false;
        }
        if (_framing == Framing::Length)
            _unread -= got;
        _aheadEnd = static_cast<std::size_t>(got);
        return true;
    }
    catch (const std::exception&)
    {
        _bodyError = true;
        return false;
    }
}

bool HttpSession::ParseChunkFraming()
{
    while (_chunkPart != ChunkPart::Done && !(_chunkPart == ChunkPart::Data && _chunkLeft > 0))
    {
        if (_chunkPart == ChunkPart::Data)
        {
            _chunkPart = ChunkPart::DataEnd;
            continue;
        }
        if (_aheadBegin == _aheadEnd)
            return false; // more bytes needed
        // A framing line: collected up to its '\n', across receives.
        const char* begin = _readAhead.data() + _aheadBegin;
        const char* end = _readAhead.data() + _aheadEnd;
        const char* newline = std::find(begin, end, '\n');
        _chunkLine.append(begin, newline);
        _aheadBegin += static_cast<std::size_t>(newline - begin);
        if (_chunkLine.size() > MaxChunkLine)
        {
            _bodyError = true;
            return false;
        }
        if (newline == end)
            return false; // more bytes needed
        ++_aheadBegin;
        if (!_chunkLine.empty() && _chunkLine.back() == '\r')
            _chunkLine.pop_back();
        const std::string line = std::move(_chunkLine);
        _chunkLine.clear();

        if (_chunkPart == ChunkPart::Size)
        {
            const std::string digits = line.substr(0, line.find_first_of("; \t"));
            char* stop = nullptr;
            const long long size = digits.empty() ? -1 : std::strtoll(digits.c_str(), &stop, 16);
            if (size < 0 || *stop != '\0')
            {
                _bodyError = true;
                return false;
            }
            _chunkLeft = size;
            _chunkPart = size == 0 ? ChunkPart::Trailer : ChunkPart::Data;
        }
        else if (_chunkPart == ChunkPart::DataEnd)
        {
            if (!line.empty())
            {
                _bodyError = true;
                return false;
            }
            _chunkPart = ChunkPart::Size;
        }
        else if (line.empty()) // the blank line that ends the trailer
        {
            _chunkPart = ChunkPart::Done;
        }
    }
    // Chunk data is at hand only when bytes of it are there.
    return _chunkPart == ChunkPart::Done || _aheadBegin < _aheadEnd;
}

bool HttpSession::Fill()
{
    for (;;)
    {
        if (_bodyError)
            return false;
        if (_framing == Framing::Chunked)
        {
            if (ParseChunkFraming())
                return _chunkPart == ChunkPart::Data;
            if (_bodyError)
                return false;
        }
        else if (_aheadBegin < _aheadEnd)
        {
            return true;
        }
        if (_closed || (_framing == Framing::Length && _unread <= 0))
            return false;
        if (!Refill())
            return false;
    }
}

bool HttpSession::HasMoreBody()
{
    const bool more = Fill();
    if (_bodyError)
        CloseConnection();
    return more;
}

std::int64_t HttpSession::ReadChunk(std::ostream& out, std::size_t most)
{
    // What has arrived is handed out at once: a slow server is not waited
    // for until a whole chunk is there.
    std::size_t n = 0;
    const char* data = nullptr;
    most = std::min(most, ChunkSize);
    if (most > 0 && Fill())
    {
        std::size_t at = _aheadEnd - _aheadBegin;
        if (_framing == Framing::Chunked)
            at = static_cast<std::size_t>(std::min<std::int64_t>(_chunkLeft, static_cast<std::int64_t>(at)));
        n = std::min(at, most);
        data = _readAhead.data() + _aheadBegin;
        _aheadBegin += n;
        if (_framing == Framing::Chunked)
            _chunkLeft -= static_cast<std::int64_t>(n);
    }

    if (n > 0)
    {
        out.write(data, static_cast<std::streamsize>(n));
        _written.store(out ? static_cast<std::int64_t>(out.tellp()) : -1);
        UpdateProgress();
        _received += static_cast<std::int64_t>(n);
    }
    if (_bodyError)
        CloseConnection();
    return static_cast<std::int64_t>(n);
}

bool HttpSession::GetJson(const std::string& url, boost::property_tree::ptree& out,
                          const std::map<std::string, std::string>& headers)
{
    std::stringstream body(std::ios::in | std::ios::out);
    CLog* log = CSingleton<CLog>::Instance();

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
        return false;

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
        if (_response)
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
