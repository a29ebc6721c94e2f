#include "updatemanager/src/transfer/HttpSession.h"

#include "basictools/CLog.h"
#include "basictools/JsonReader.h"

#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/NumberParser.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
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
};

template <class Session>
class ReadableSession : public Session, public BodyReader
{
public:
    using Session::Session;
    int ReadBody(char* buffer, std::streamsize length) override { return this->read(buffer, length); }
};

} // namespace Detail

namespace
{

const char* const Category = "web";

// Size of one receive from the connection for a body of known length.
constexpr std::size_t ReadAheadSize = 256 * 1024;

using PlainSession = Detail::ReadableSession<Poco::Net::HTTPClientSession>;
using SecureSession = Detail::ReadableSession<Poco::Net::HTTPSClientSession>;

// ".dmg" for "Installer.dmg"; empty without a dot and for "." and "..".
std::string ExtensionOfName(const std::string& name)
{
    if (name == "." || name == "..")
        return std::string();
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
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
    // Up to the query: a password may hold '/' or '@' that the parser would
    // take for the path, and it must not reach the log even then.
    const std::size_t end = std::min(url.find_first_of("?#", start), url.size());
    const auto at = url.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < start)
        return url;
    const auto colon = url.find(':', start);
    if (colon == std::string::npos || colon > at)
        return url;
    return url.substr(0, colon) + url.substr(at);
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
    if (_direct)
        return _unread == 0 && _aheadBegin == _aheadEnd;
    return _response && _response->eof();
}

void HttpSession::EndBody()
{
    // Bytes left on a kept-alive connection would be read as the next
    // response's header.
    if (!BodyConsumed())
        CloseConnection();
    _response = nullptr;
    _direct = false;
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
    _direct = false;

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
        _extension = segments.empty() ? std::string() : ExtensionOfName(segments.back());

        const std::string& host = uri.getHost();
        const unsigned short port = uri.getPort();
        const bool isSecure = dynamic_cast<Poco::Net::HTTPSClientSession*>(_client.get()) != nullptr;
        if (isSecure != secure || _client->getHost() != host || _client->getPort() != port)
            ReplaceClientSession(secure, host, port);

        std::string pathEtc = uri.getPathEtc();
        if (pathEtc.empty())
            pathEtc = "/";
        // ';' and ',' go out escaped (the resources request joins SKUs with
        // ';'); the escapes the path already has are kept as they are.
        std::string target;
        for (const char c : pathEtc)
        {
            if (c == ';')
                target += "%3B";
            else if (c == ',')
                target += "%2C";
            else
                target += c;
        }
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

        _client->sendRequest(request);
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
        // A time-out inside the stream must surface as an error, not as the
        // end of the body.
        stream.exceptions(std::ios::badbit);
        _response = &stream;

        const int status = response.getStatus();
        if (!response.getChunkedTransferEncoding() && response.hasContentLength() && status >= 200 &&
            status != 204 && status != 304)
        {
            _direct = true;
            _directEnd = false;
            _directError = false;
            _unread = response.getContentLength64();
            _aheadBegin = _aheadEnd = 0;
        }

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

        if (!_accepted)
        {
            std::ostringstream buffer;
            response.write(buffer);
            while (Poll())
                ReadChunk(buffer);
            _result = ResultCode::Failed;
            log->Log(Category, LogLevel::Error, "Request ", target, " failed,\n  response:\n", buffer.str());
        }

        if (response.has("Content-Disposition"))
        {
            const std::string name = FileNameFromDisposition(response.get("Content-Disposition"));
            if (name.find('.') != std::string::npos)
                _extension = ExtensionOfName(name);
        }

        UpdateProgress();
    }
    catch (const std::exception& e)
    {
        log->Log(Category, LogLevel::Error, "Error connecting to ", UrlForLog(url), ": ", e.what());
        _accepted = false;
        _response = nullptr;
        _direct = false;
        CloseConnection();
        _result = ResultCode::ConnectionFailed;
    }
}

bool HttpSession::Poll()
{
    if (!_response)
        return false;

    const std::int64_t length = _contentLength.load();
    const bool atEnd = (_direct && _directEnd) || BodyConsumed();
    // Without "Content-Length" the body runs to the end of its stream.
    if (atEnd || (length >= 0 && _received >= length))
    {
        _result = ResultCode::Complete;
        EndBody();
        return false;
    }

    const bool broken = _direct ? _directError : _response->fail();
    if (broken)
    {
        EndBody(); // closes the connection: the body is not consumed
        const bool shortOfEnd = length < 0 || _written.load() < _offset.load() + length;
        _result = shortOfEnd ? ResultCode::Interrupted : ResultCode::Failed;
        return false;
    }
    return true;
}

bool HttpSession::Refill()
{
    _aheadBegin = _aheadEnd = 0;
    if (_unread <= 0)
    {
        _directEnd = true;
        return false;
    }
    try
    {
        // Allocated on first use: every catalogue product holds a session,
        // most of which never transfer a body.
        if (_readAhead.empty())
            _readAhead.resize(ReadAheadSize);
        const auto want = static_cast<std::streamsize>(std::min<std::int64_t>(_unread, _readAhead.size()));
        const int got = _reader->ReadBody(_readAhead.data(), want);
        if (got <= 0)
        {
            // The peer closed the connection in an orderly way.
            _directEnd = true;
            return false;
        }
        _unread -= got;
        _aheadEnd = static_cast<std::size_t>(got);
        return true;
    }
    catch (const std::exception&)
    {
        _directError = true;
        return false;
    }
}

std::int64_t HttpSession::ReadChunk(std::ostream& out)
{
    const char* data = _chunk;
    std::size_t n = 0;
    bool broken = false;
    if (_direct)
    {
        // Like a stream read: fill the chunk unless the body ends or fails.
        if (_aheadBegin == _aheadEnd)
            Refill();
        if (_aheadEnd - _aheadBegin >= ChunkSize)
        {
            data = _readAhead.data() + _aheadBegin;
            n = ChunkSize;
            _aheadBegin += ChunkSize;
        }
        else
        {
            while (n < ChunkSize && (_aheadBegin < _aheadEnd || Refill()))
            {
                const std::size_t take = std::min(ChunkSize - n, _aheadEnd - _aheadBegin);
                std::memcpy(_chunk + n, _readAhead.data() + _aheadBegin, take);
                _aheadBegin += take;
                n += take;
            }
        }
        broken = _directError;
    }
    else
    {
        try
        {
            _response->read(_chunk, static_cast<std::streamsize>(ChunkSize));
        }
        catch (const std::exception&)
        {
            // The stream is now in its bad state; Poll() reports it.
        }
        n = static_cast<std::size_t>(_response->gcount());
        broken = _response->bad();
    }

    if (n > 0)
    {
        out.write(data, static_cast<std::streamsize>(n));
        _written.store(out ? static_cast<std::int64_t>(out.tellp()) : -1);
        UpdateProgress();
        _received += static_cast<std::int64_t>(n);
    }
    if (broken)
        CloseConnection();
    return static_cast<std::int64_t>(n);
}

bool HttpSession::GetJson(const std::string& url, boost::property_tree::ptree& out,
                          const std::map<std::string, std::string>& headers)
{
    std::stringstream body(std::ios::in | std::ios::out);
    Request(url, headers);
    if (!IsOk())
        return false;

    while (Poll())
        ReadChunk(body);

    CLog* log = CSingleton<CLog>::Instance();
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
