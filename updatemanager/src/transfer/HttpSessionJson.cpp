// HttpSession::GetJson: one GET whose whole body is parsed as JSON, within a
// size and a time limit, and refused as soon as it passes a limit of the
// JSON reader.
#include "updatemanager/src/transfer/HttpSession.h"

#include "basictools/CLog.h"
#include "basictools/JsonReader.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <atomic>
#include <ostream>
#include <streambuf>
#include <string>

namespace Tolmera::UpdateManager
{

namespace
{

// 0: the default JsonTimeLimit.
std::atomic<std::int64_t> jsonTimeLimitMs{0};

std::chrono::milliseconds JsonLimit()
{
    const std::int64_t ms = jsonTimeLimitMs.load();
    return ms > 0 ? std::chrono::milliseconds(ms) : HttpSession::JsonTimeLimit;
}

/// Collects a body in one string, which the JSON reader then reads where it
/// lies and whose chunks are scanned as they arrive. It tells its size as
/// the put position (ReadChunk() keeps it).
class BodyBuffer : public std::streambuf
{
public:
    explicit BodyBuffer(std::string& text) : _text(text) {}

protected:
    std::streamsize xsputn(const char* data, std::streamsize size) override
    {
        _text.append(data, static_cast<std::size_t>(size));
        return size;
    }

    int_type overflow(int_type c) override
    {
        if (!traits_type::eq_int_type(c, traits_type::eof()))
            _text.push_back(traits_type::to_char_type(c));
        return traits_type::not_eof(c);
    }

    pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode which) override
    {
        if (offset == 0 && dir == std::ios_base::cur && (which & std::ios_base::out))
            return pos_type(static_cast<off_type>(_text.size()));
        return pos_type(off_type(-1));
    }

private:
    std::string& _text;
};

} // namespace

void HttpSession::SetJsonTimeLimit(std::chrono::milliseconds limit)
{
    jsonTimeLimitMs.store(limit.count());
}

bool HttpSession::GetJson(const std::string& url, boost::property_tree::ptree& out,
                          const std::map<std::string, std::string>& headers)
{
    std::string body;
    BodyBuffer bodyBuffer(body);
    std::ostream bodyOut(&bodyBuffer);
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
        if (Result() == ResultCode::ConnectionFailed && std::chrono::steady_clock::now() >= _deadline)
            log->Log(LogCategory::Web, LogLevel::Error, "The answer did not arrive within ", limit.count(), " ms");
        return false;
    }

    // Only so much is read: a longer answer is refused like one that is not
    // JSON, and the rest is left unread. So is an answer whose values or
    // nesting pass the reader's limits, at the chunk where they do.
    const std::int64_t announced = _contentLength.load();
    bool tooLong = announced > MaxJsonSize;
    if (!tooLong && announced > 0)
        body.reserve(static_cast<std::size_t>(announced));
    Tolmera::JsonLimitScan scan;
    std::int64_t size = 0;
    while (!tooLong && !scan.Refused() && Poll())
    {
        ReadChunk(bodyOut, static_cast<std::size_t>(std::min<std::int64_t>(ChunkSize, MaxJsonSize + 1 - size)));
        const auto before = static_cast<std::size_t>(size);
        size = static_cast<std::int64_t>(body.size());
        tooLong = size > MaxJsonSize;
        scan.Feed(body.data() + before, body.size() - before);
    }
    if (tooLong)
    {
        AbandonBody();
        log->Log(LogCategory::Web, LogLevel::Error, "Invalid json format Response: the answer is longer than ",
                 MaxJsonSize, " bytes");
        return false;
    }
    if (scan.Refused() && InBody())
    {
        // Refused as the reader refuses the whole text: the answer came, its
        // content is what fails.
        SettleBody(ResultCode::Complete, false);
    }
    if (Result() == ResultCode::Interrupted && std::chrono::steady_clock::now() >= _deadline)
        log->Log(LogCategory::Web, LogLevel::Error, "The answer did not arrive within ", limit.count(), " ms");

    switch (Result())
    {
    case ResultCode::Complete:
        break;
    case ResultCode::Interrupted:
        log->Log(LogCategory::Web, LogLevel::Error, "Failed to get resources, connection interrupted.");
        return false;
    case ResultCode::ConnectionFailed:
        log->Log(LogCategory::Web, LogLevel::Error, "Failed to get resources, connection failed.");
        return false;
    default:
        log->Log(LogCategory::Web, LogLevel::Error, "Failed to get resources. Unknown error.");
        return false;
    }

    try
    {
        scan.ThrowIfRefused();
        boost::property_tree::ptree tree;
        Tolmera::ReadJsonText(body, tree);
        out.swap(tree);
        return true;
    }
    catch (const boost::property_tree::ptree_error& e)
    {
        log->Log(LogCategory::Web, LogLevel::Error, "Invalid json format Response: ", e.what());
    }
    catch (...)
    {
        log->Log(LogCategory::Web, LogLevel::Error, "Fatal error reading json response.");
    }
    if (log->IsEnabled(LogCategory::Web, LogLevel::Debug))
        log->Log(LogCategory::Web, LogLevel::Debug, "Received:\n", body);
    return false;
}

} // namespace Tolmera::UpdateManager
