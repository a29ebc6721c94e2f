#pragma once

#include "updatemanager/src/transfer/HttpConnection.h"
#include "updatemanager/src/transfer/HttpText.h"
#include "updatemanager/src/transfer/StatusPolicy.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace Poco::Net
{
class HTTPClientSession;
} // namespace Poco::Net

namespace Tolmera::UpdateManager
{

/// One HTTP(S) GET session.
///
/// It owns one client session of the networking library, reused for the
/// next request while kind (HTTP or HTTPS), host and port stay the same. A
/// request is one Request() call; the caller then reads the body with
/// Poll() and ReadChunk() into a stream of its own and learns the outcome
/// from the accessors. Every client session waits at most 10 seconds for the
/// connection and for each piece of data; all waits (connecting, the TLS
/// handshake, the answer's head and its body) go in short slices, between
/// which the wait check (SetWaitCheck()) may end them, and over TLS no read
/// waits for a record to be whole (HttpConnection). The answer is read by
/// our own ResponseReader and judged by JudgeAnswer() (StatusPolicy.h); its
/// header fields are read by HeaderFields, whatever their length and number
/// within the head's 64 KiB, and a head that hides a field (white space
/// before a colon, a CR that ends no line) is malformed (Malformed()).
/// Log lines go to category "web"; no line carries the password of a URL's
/// user information.
///
/// A body counts as complete only when it reached its announced
/// "Content-Length", the last chunk of a chunked body, or the end of a body
/// that runs until the connection closes; an earlier end is an
/// interruption. A head that ends early, is longer than 64 KiB or follows
/// more than 10 interim answers, a "Content-Length" that is no number and a
/// 416 without "Content-Range" are failed connections; a body whose framing
/// is unsound (a transfer coding other than "chunked", lengths that disagree
/// or are numbers but no lengths, a malformed chunk) fails (Malformed()). An
/// answer not read to its end closes the connection. An answer in a
/// "Content-Encoding" other than identity is refused (none is asked for).
/// A failed connect logs the system's reason ("Connection refused"). HTTPS
/// certificates must name the host, a loopback host included.
///
/// Calling order: SetOffset() when resuming; Request(); when IsOk(),
/// Poll() and, each time it returns true, ReadChunk(); then the accessors.
///
/// One thread drives a session at a time. Progress(), TotalSize() and
/// Downloaded() may be read from another thread while a transfer runs.
class HttpSession
{
public:
    enum class ResultCode : int
    {
        None = 0,            ///< request under way, body being read
        Complete = 1,        ///< the body reached its end
        Failed = 3,          ///< status not accepted, or the body failed after its last byte
        Interrupted = 4,     ///< the body's stream failed before all its bytes arrived
        ConnectionFailed = 5 ///< no usable response, or an exception during the request
    };

    /// Largest number of bytes one ReadChunk() hands out.
    static constexpr std::size_t ChunkSize = 8192;

    /// Time-out of every client session, in seconds.
    static constexpr int TimeoutSeconds = 10;

    /// Longest wait between two looks at the wait check.
    static constexpr std::chrono::milliseconds WaitSlice = HttpConnection::WaitSlice;

    /// Most of an answer GetJson() reads; a longer one is refused.
    static constexpr std::int64_t MaxJsonSize = 16 * 1024 * 1024;

    /// Most of a refused answer's body kept for the log.
    static constexpr std::size_t MaxLoggedBody = 4096;

    /// Longest time GetJson() takes, request included.
    static constexpr std::chrono::milliseconds JsonTimeLimit{60000};

    /// Replaces JsonTimeLimit for every session (tests); zero restores it.
    static void SetJsonTimeLimit(std::chrono::milliseconds limit);

    HttpSession();
    ~HttpSession();

    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    /// The byte offset from which the next request asks for the resource;
    /// 0 asks for all of it.
    void SetOffset(std::int64_t offset);

    /// Sends one GET request with the extra headers (name to value, set in
    /// key order) and receives the response header. A URL without
    /// "http://" or "https://" is requested over HTTP. Accepted statuses:
    /// 200, 201, 202, 206, 302 (not followed), and a 416 whose resource
    /// ends at the start offset. Any other answer is read and logged here
    /// and ends with Failed.
    void Request(const std::string& url, const std::map<std::string, std::string>& headers);

    /// True while body bytes remain; when false, Result() is settled.
    bool Poll();

    /// Waits for body bytes and writes those that have arrived, at most
    /// `most` (and at most ChunkSize), to `out`; returns their number, 0 when
    /// the body ended, failed or the wait check ended the wait. Call only
    /// after Poll() returned true.
    std::int64_t ReadChunk(std::ostream& out, std::size_t most = ChunkSize);

    /// Waits like ReadChunk() and tells whether a body byte is there to be
    /// read, without reading it. Call only after Poll() returned true.
    bool HasMoreBody();

    /// Called on the driving thread before every wait for data (before its
    /// first look at the socket, so a caller may flush what it was handed)
    /// and between the slices of the wait, when connecting too; when it
    /// returns false the wait ends as a time-out would (a request fails to
    /// connect, a body is interrupted). Empty: wait the whole time-out.
    void SetWaitCheck(std::function<bool()> keepWaiting) { _keepWaiting = std::move(keepWaiting); }

    /// GETs the URL and parses its whole body as JSON into `out`. True when
    /// the body arrived whole and parsed; `out` is untouched otherwise.
    bool GetJson(const std::string& url, boost::property_tree::ptree& out,
                 const std::map<std::string, std::string>& headers);

    /// The response status was accepted.
    bool IsOk() const;

    /// The answer's framing was unsound: the request failed for good (no
    /// resuming it), and the connection was closed.
    bool Malformed() const;

    /// Written position divided by TotalSize().
    double Progress() const { return _progress.load(); }

    /// Start offset + announced content length.
    std::int64_t TotalSize() const { return _offset.load() + _contentLength.load(); }

    /// Put position of the caller's stream after the last chunk; -1 when
    /// that stream had failed.
    std::int64_t Downloaded() const { return _written.load(); }

    ResultCode Result() const;

    /// Extension of the requested file, dot included (".dmg"); from the
    /// response's "Content-Disposition" file name when it has one.
    std::string Extension() const { return _extension; }

    /// The start offset of the request.
    std::int64_t Offset() const { return _offset.load(); }

    /// Whether the body of the current response continues the resource at
    /// the start offset: always for offset 0; for a positive offset only a
    /// 206 whose "Content-Range" starts there, or an accepted 416 (nothing
    /// left to send). A server that ignored "Range" answers with the whole
    /// resource, which must not be written at the offset.
    bool ContinuesAtOffset() const { return _verdict.continuesAtOffset; }

private:
    /// Where the current request stands; IsOk(), Result() and Malformed()
    /// read it.
    enum class Outcome
    {
        Pending,          ///< no answer yet
        Reading,          ///< an accepted answer's body is being read
        ReadingRefused,   ///< a refused answer's body is being read for the log
        Complete,         ///< accepted; the body reached its end
        Interrupted,      ///< accepted; the body ended before its end
        Failed,           ///< accepted; the body failed after its last byte, or was refused
        FailedMalformed,  ///< accepted; the body's framing was unsound
        Refused,          ///< a status not accepted, or a coding not asked for
        RefusedMalformed, ///< not accepted, and its framing was unsound
        ConnectionFailed  ///< no usable answer
    };

    /// How the last wait for data ended, when it ended without data.
    enum class WaitEnd
    {
        None,            ///< no wait ended so
        RanOut,          ///< the time-out passed
        CalledOff,       ///< the wait check ended it
        ConnectionFailed ///< the connection failed (not only a wait)
    };

    bool InBody() const { return _outcome == Outcome::Reading || _outcome == Outcome::ReadingRefused; }
    /// Settles a body that ended: `result` Complete, Interrupted or Failed.
    void SettleBody(ResultCode result, bool malformed);
    /// Ends a body the caller reads no further: Failed.
    void AbandonBody();
    void ReplaceClientSession(bool secure, const std::string& host, unsigned short port);
    void CloseConnection();
    void DropClosedConnection();
    void EndBody();
    void UpdateProgress();
    bool KeepWaiting() const;
    /// Reads what arrives next into the empty read-ahead buffer.
    bool ReadFromConnection();
    /// Takes the body's framing until content is at hand.
    bool ReachContent();
    void SendRequest(const std::string& target, const std::string& userInfo,
                     const std::map<std::string, std::string>& headers);
    bool Exchange(const std::string& target, const std::string& userInfo,
                  const std::map<std::string, std::string>& headers);
    void ThrowUnlessHead() const;
    void ReadAnswer(const std::string& target);
    void LogRefusedAnswer(const std::string& target);

    std::unique_ptr<Poco::Net::HTTPClientSession> _client;
    HttpConnection* _connection = nullptr; // the client session's connection
    std::unique_ptr<ResponseReader> _answer;
    Outcome _outcome = Outcome::Pending;
    WaitEnd _waitEnd = WaitEnd::None;
    AnswerVerdict _verdict; // of the current answer's head
    std::string _target;    // of the current request, for the log
    std::int64_t _received = 0;
    std::atomic<double> _progress{0.0};
    std::atomic<std::int64_t> _written{0};
    std::atomic<std::int64_t> _contentLength{0};
    std::atomic<std::int64_t> _offset{0};
    std::string _extension;
    std::function<bool()> _keepWaiting;
    // Set while GetJson() runs: the moment its time is up.
    std::chrono::steady_clock::time_point _deadline{};
    bool _hasDeadline = false;

    // What has arrived and is not yet taken: the answer is read straight
    // from the connection in large pieces, and its content handed out
    // ChunkSize bytes at most.
    std::vector<char> _readAhead;
    std::size_t _aheadBegin = 0;
    std::size_t _aheadEnd = 0;
};

} // namespace Tolmera::UpdateManager
