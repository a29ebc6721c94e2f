// HttpSession::GetJson: one GET whose whole body is parsed as JSON, within a
// size and a time limit.
#include "updatemanager/src/transfer/HttpSession.h"

#include "basictools/CLog.h"
#include "basictools/JsonReader.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <atomic>
#include <sstream>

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

} // namespace

void HttpSession::SetJsonTimeLimit(std::chrono::milliseconds limit)
{
    jsonTimeLimitMs.store(limit.count());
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
        if (Result() == ResultCode::ConnectionFailed && std::chrono::steady_clock::now() >= _deadline)
            log->Log(HttpLogCategory, LogLevel::Error, "The answer did not arrive within ", limit.count(), " ms");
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
        AbandonBody();
        log->Log(HttpLogCategory, LogLevel::Error, "Invalid json format Response: the answer is longer than ",
                 MaxJsonSize, " bytes");
        return false;
    }
    if (Result() == ResultCode::Interrupted && std::chrono::steady_clock::now() >= _deadline)
        log->Log(HttpLogCategory, LogLevel::Error, "The answer did not arrive within ", limit.count(), " ms");

    switch (Result())
    {
    case ResultCode::Complete:
        break;
    case ResultCode::Interrupted:
        log->Log(HttpLogCategory, LogLevel::Error, "Failed to get resources, connection interrupted.");
        return false;
    case ResultCode::ConnectionFailed:
        log->Log(HttpLogCategory, LogLevel::Error, "Failed to get resources, connection failed.");
        return false;
    default:
        log->Log(HttpLogCategory, LogLevel::Error, "Failed to get resources. Unknown error.");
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
        log->Log(HttpLogCategory, LogLevel::Error, "Invalid json format Response: ", e.what());
    }
    catch (...)
    {
        log->Log(HttpLogCategory, LogLevel::Error, "Fatal error reading json response.");
    }
    if (log->IsEnabled(HttpLogCategory, LogLevel::Debug))
        log->Log(HttpLogCategory, LogLevel::Debug, "Received:\n", body.str());
    return false;
}

} // namespace Tolmera::UpdateManager
