#include "updatemanager/src/transfer/HttpSession.h"

#include "basictools/CLog.h"
#include "basictools/Paths.h"
#include "updatemanager/src/transfer/HttpConnection.h"
#include "updatemanager/src/transfer/ResponseReader.h"
#include "updatemanager/src/transfer/StatusPolicy.h"

#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/URI.h>

#include <boost/algorithm/string/predicate.hpp>

#include <poll.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace Tolmera::UpdateManager
{

namespace
{

// Size of one receive from the connection.
constexpr std::size_t ReadAheadSize = 256 * 1024;

// The path goes out as the address has it: a server that checks a signed
// address compares the bytes, and the library's URI decodes escapes that
// are not its to decode (%2F, %2B, %3D...). The query and fragment follow as
// the URI gives them.
std::string RequestTarget(const std::string& address, const Poco::URI& uri)
{
    const std::string pathEtc = uri.getPathEtc();
    const auto rest = std::min(pathEtc.find_first_of("?#"), pathEtc.size());
    std::string path = PathAsPublished(address);
    std::string decoded;
    Poco::URI::decode(path, decoded);
    if (decoded != uri.getPath())
        path = pathEtc.substr(0, rest); // never expected: the library's reading wins
    if (path.empty())
        path = "/";
    return EncodeTarget(path + pathEtc.substr(rest));
}

} // namespace

HttpSession::HttpSession() : _answer(std::make_unique<ResponseReader>())
{
    // Not in the initialiser list: `_connection`, declared later, would be reset.
    _client = NewClientSession(false, std::string(), 0, TimeoutSeconds, _connection);
    _connection->SetWaitCheck([this] { return KeepWaiting(); });
}

HttpSession::~HttpSession() = default;

void HttpSession::SetOffset(std::int64_t offset)
{
    _offset.store(offset);
}

void HttpSession::ReplaceClientSession(bool secure, const std::string& host, unsigned short port)
{
    _client = NewClientSession(secure, host, port, TimeoutSeconds, _connection);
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
    if (_client->connected() && _connection->HasInput())
        CloseConnection();
}

void HttpSession::EndBody()
{
    // Bytes left on a kept-alive connection would be read as the next
    // answer's head.
    const bool consumed = _answer->BodyOutcome() == ResponseReader::Outcome::Complete && _aheadBegin == _aheadEnd;
    if (!consumed || !_verdict.keepConnection || _waitEnd != WaitEnd::None)
        CloseConnection();
}

void HttpSession::SettleBody(ResultCode result, bool malformed)
{
    EndBody();
    if (_outcome == Outcome::ReadingRefused)
        _outcome = malformed ? Outcome::RefusedMalformed : Outcome::Refused;
    else if (malformed)
        _outcome = Outcome::FailedMalformed;
    else if (result == ResultCode::Complete)
        _outcome = Outcome::Complete;
    else if (result == ResultCode::Interrupted)
        _outcome = Outcome::Interrupted;
    else
        _outcome = Outcome::Failed;
}

void HttpSession::AbandonBody()
{
    if (InBody())
        SettleBody(ResultCode::Failed, false);
}

bool HttpSession::IsOk() const
{
    switch (_outcome)
    {
    case Outcome::Reading:
    case Outcome::Complete:
    case Outcome::Interrupted:
    case Outcome::Failed:
    case Outcome::FailedMalformed:
        return true;
    default:
        return false;
    }
}

bool HttpSession::Malformed() const
{
    return _outcome == Outcome::FailedMalformed || _outcome == Outcome::RefusedMalformed;
}

HttpSession::ResultCode HttpSession::Result() const
{
    switch (_outcome)
    {
    case Outcome::Pending:
    case Outcome::Reading:
    case Outcome::ReadingRefused:
        return ResultCode::None;
    case Outcome::Complete:
        return ResultCode::Complete;
    case Outcome::Interrupted:
        return ResultCode::Interrupted;
    case Outcome::ConnectionFailed:
        return ResultCode::ConnectionFailed;
    default:
        return ResultCode::Failed;
    }
}

bool HttpSession::KeepWaiting() const
{
    if (_hasDeadline && std::chrono::steady_clock::now() >= _deadline)
        return false;
    return !_keepWaiting || _keepWaiting();
}

// Reads what arrives next into the empty read-ahead buffer: false when
// nothing came (the wait ended: _waitEnd; or the connection ended: the
// answer is told). A body's wait that ran out is logged here: the caller
// may stop reading without asking Poll().
bool HttpSession::ReadFromConnection()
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
            // Each wait for data has the whole time-out.
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(TimeoutSeconds);
            if (!_connection->WaitUntilReady(POLLIN, limit))
            {
                _waitEnd = std::chrono::steady_clock::now() >= limit ? WaitEnd::RanOut : WaitEnd::CalledOff;
                if (_waitEnd == WaitEnd::RanOut && InBody())
                    Logger().Log(LogCategory::Web, LogLevel::Error, "Request ", _target, ": ",
                                 WaitEnded::Text("the body", true, std::chrono::seconds(TimeoutSeconds)));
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
        _waitEnd = WaitEnd::ConnectionFailed;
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
    if (InBody())
        EndBody();
    _outcome = Outcome::Pending;
    _verdict = AnswerVerdict();
    _waitEnd = WaitEnd::None;
    _progress.store(0.0);
    _received = 0;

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
        const std::string target = RequestTarget(address, uri);
        _target = target;
        log->Log(LogCategory::Web, LogLevel::Info, "Request URI: ", target);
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
        log->Log(LogCategory::Web, LogLevel::Error, "Error connecting to ", UrlForLog(url), ": ", e.what());
        CloseConnection();
        _outcome = Outcome::ConnectionFailed;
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
        Logger().Log(LogCategory::Web, LogLevel::Debug, "Authenticate with ", user);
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
    _waitEnd = WaitEnd::None;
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
        if (_aheadBegin == _aheadEnd && !ReadFromConnection())
            break;
        received += _aheadEnd - _aheadBegin;
        _aheadBegin += _answer->TakeHead(_readAhead.data() + _aheadBegin, _aheadEnd - _aheadBegin);
    }
    const ResponseReader::Outcome outcome = _answer->HeadOutcome();
    if (received == 0 && (outcome == ResponseReader::Outcome::EndedEarly || _waitEnd == WaitEnd::ConnectionFailed))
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
    if (_waitEnd == WaitEnd::ConnectionFailed)
        throw std::runtime_error("the connection failed before the answer's head ended");
    throw WaitEnded("the answer's head", _waitEnd != WaitEnd::CalledOff, std::chrono::seconds(TimeoutSeconds));
}

// What the head says (StatusPolicy): a body to read, or a refused answer,
// read (its start kept for the log), that ends with Failed.
void HttpSession::ReadAnswer(const std::string& target)
{
    const std::string& head = _answer->Head();
    CLog* log = &Logger();
    if (log->IsEnabled(LogCategory::Web, LogLevel::Debug))
        log->Log(LogCategory::Web, LogLevel::Debug, "Response Header: ", head);
    _verdict = JudgeAnswer(head, _answer->Status(), _offset.load());
    switch (_verdict.kind)
    {
    case AnswerVerdict::Kind::Unframed:
        _outcome = Outcome::RefusedMalformed;
        CloseConnection();
        log->Log(LogCategory::Web, LogLevel::Error, "Request ", target, " failed: ", _verdict.error);
        return;
    case AnswerVerdict::Kind::FailedConnection:
        // The session's own handler logs it and closes the connection.
        _contentLength.store(_verdict.contentLength);
        throw std::runtime_error(_verdict.error);
    case AnswerVerdict::Kind::Accepted:
        _outcome = Outcome::Reading;
        break;
    case AnswerVerdict::Kind::Refused:
    case AnswerVerdict::Kind::UnaskedEncoding:
        _outcome = Outcome::ReadingRefused;
        break;
    }
    _answer->StartBody(_verdict.frame);
    _contentLength.store(_verdict.contentLength);
    if (!_verdict.badRange.empty())
        log->Log(LogCategory::Web, LogLevel::Error, "Bad response header: Content-Range: ", _verdict.badRange);
    if (_answer->Status() == 302)
        log->Log(LogCategory::Web, LogLevel::Warning, "Request ", target,
                 " answered 302, which is not followed; Location: ", _verdict.location);
    if (_verdict.kind == AnswerVerdict::Kind::UnaskedEncoding)
    {
        SettleBody(ResultCode::Failed, false);
        log->Log(LogCategory::Web, LogLevel::Error, "Request ", target, " failed: ", _verdict.error);
    }
    else if (_verdict.kind == AnswerVerdict::Kind::Refused)
    {
        LogRefusedAnswer(target);
    }
    if (!_verdict.extension.empty())
        _extension = _verdict.extension;
    UpdateProgress();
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
    if (InBody())
        SettleBody(ResultCode::Failed, false);
    Logger().Log(LogCategory::Web, LogLevel::Error, "Request ", target, " failed,\n  response:\n", buffer.str());
}

bool HttpSession::Poll()
{
    if (!InBody())
        return false;
    // The framing already at hand tells whether the body has ended; Poll
    // itself never waits.
    while (_aheadBegin < _aheadEnd && !_answer->AtContent() &&
           _answer->BodyOutcome() == ResponseReader::Outcome::NeedMore)
        _aheadBegin += _answer->TakeBody(_readAhead.data() + _aheadBegin, _aheadEnd - _aheadBegin, 0).taken;
    switch (_answer->BodyOutcome())
    {
    case ResponseReader::Outcome::Complete:
        SettleBody(ResultCode::Complete, false);
        return false;
    case ResponseReader::Outcome::Malformed:
        SettleBody(ResultCode::Failed, true);
        Logger().Log(LogCategory::Web, LogLevel::Error, "The answer's body is malformed: ", _answer->Error());
        return false;
    case ResponseReader::Outcome::EndedEarly:
        // An orderly close before the body's own end is an interruption:
        // a proxy ends a stalled upstream that way.
        SettleBody(ResultCode::Interrupted, false);
        return false;
    case ResponseReader::Outcome::NeedMore:
        break;
    }
    if (_waitEnd != WaitEnd::None)
    {
        const std::int64_t length = _contentLength.load();
        const bool shortOfEnd = length < 0 || _written.load() < _offset.load() + length;
        SettleBody(shortOfEnd ? ResultCode::Interrupted : ResultCode::Failed, false);
        return false;
    }
    return true;
}

// Takes framing until content is at hand: true then; false once the body
// has ended, broke or the wait ended.
bool HttpSession::ReachContent()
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
        if (_waitEnd != WaitEnd::None || !ReadFromConnection())
            return false;
    }
}

bool HttpSession::HasMoreBody()
{
    const bool more = ReachContent();
    if (_waitEnd != WaitEnd::None)
        CloseConnection();
    return more;
}

std::int64_t HttpSession::ReadChunk(std::ostream& out, std::size_t most)
{
    // What has arrived is handed out at once: a slow server is not waited
    // for until a whole chunk is there.
    std::size_t n = 0;
    most = std::min(most, ChunkSize);
    if (most > 0 && ReachContent())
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
    if (_waitEnd != WaitEnd::None)
        CloseConnection();
    return static_cast<std::int64_t>(n);
}

} // namespace Tolmera::UpdateManager
