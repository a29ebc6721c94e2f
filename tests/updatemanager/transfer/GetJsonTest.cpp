// GetJson against answers of the largest allowed size whose content passes
// a limit of the JSON reader early: they are refused where the limit is
// passed, without waiting for the rest.
#include "updatemanager/src/transfer/HttpSession.h"

#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackServer.h"

#include <boost/property_tree/ptree.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>

using TestSupport::LoopbackServer;
using Tolmera::UpdateManager::HttpSession;
using Result = HttpSession::ResultCode;

namespace
{

// What the server sends before it holds the rest back: a small part of the
// answer, but well past the point where each case passes its limit.
constexpr std::int64_t SentBeforeHold = 4 * 1024 * 1024;

/// `head` padded with blanks and closed by `tail` to exactly the size
/// GetJson still reads.
std::string FullSize(const std::string& head, const std::string& tail)
{
    return head + std::string(static_cast<std::size_t>(HttpSession::MaxJsonSize) - head.size() - tail.size(), ' ') +
           tail;
}

/// `count` copies of `value` separated by commas.
std::string Repeated(std::size_t count, const std::string& value)
{
    std::string text;
    text.reserve(count * (value.size() + 1));
    for (std::size_t i = 0; i < count; ++i)
        text.append(i ? "," : "").append(value);
    return text;
}

struct EarlyRefusalCase
{
    const char* name;
    std::string body;
    LoopbackServer::Body mode;
    const char* reason; // the refusal's text in the log line
};

void PrintTo(const EarlyRefusalCase& c, std::ostream* os)
{
    *os << c.name;
}

class GetJsonEarlyRefusal : public ::testing::TestWithParam<EarlyRefusalCase>
{
protected:
    // The real limit is a minute; a fetch that waits for the held part ends
    // here instead, and fails the test.
    GetJsonEarlyRefusal() { HttpSession::SetJsonTimeLimit(std::chrono::milliseconds(10000)); }
    ~GetJsonEarlyRefusal() override { HttpSession::SetJsonTimeLimit(std::chrono::milliseconds(0)); }
};

TEST_P(GetJsonEarlyRefusal, RefusesWithoutWaitingForTheRest)
{
    const EarlyRefusalCase& c = GetParam();
    ASSERT_EQ(static_cast<std::int64_t>(c.body.size()), HttpSession::MaxJsonSize);
    LoopbackServer server;
    LoopbackServer::Reply held;
    held.body = c.body;
    held.mode = c.mode;
    held.holdAfter = SentBeforeHold;
    server.Serve("/held.json", held);
    server.ServeBody("/small.json", R"({"a":"b"})");

    TestSupport::LogCapture log;
    HttpSession session;
    boost::property_tree::ptree tree;
    tree.put("kept", "yes");
    EXPECT_FALSE(session.GetJson(server.Url("/held.json"), tree, {}));
    // Refused as the reader refuses a whole answer over the limit.
    EXPECT_EQ(session.Result(), Result::Complete);
    EXPECT_TRUE(log.Contains(std::string("Invalid json format Response: <unspecified file>: ") + c.reason))
        << log.All().substr(0, 2000);
    EXPECT_FALSE(log.Contains("did not arrive within"));
    EXPECT_EQ(tree.get<std::string>("kept"), "yes");

    // The rest of the refused answer is not taken for the next answer.
    EXPECT_TRUE(session.GetJson(server.Url("/small.json"), tree, {}));
    EXPECT_EQ(tree.get<std::string>("a"), "b");
}

INSTANTIATE_TEST_SUITE_P(Table, GetJsonEarlyRefusal,
                         ::testing::Values(
                             // The array and 100,001 numbers: refused after 200 KB.
                             EarlyRefusalCase{"numbers", FullSize("[" + Repeated(100001, "0"), "]"),
                                              LoopbackServer::Body::WithLength, "more than 100000 values"},
                             // An object holding 100,000 members, in chunks.
                             EarlyRefusalCase{"members", FullSize("{" + Repeated(100000, "\"key\":{}"), "}"),
                                              LoopbackServer::Body::Chunked, "more than 100000 values"},
                             // No length: without the early refusal, the end would be awaited.
                             EarlyRefusalCase{"nesting", FullSize(std::string(65, '['), std::string(65, ']')),
                                              LoopbackServer::Body::UntilClose, "nested deeper than 64 levels"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
