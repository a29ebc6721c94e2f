#include "updatemanager/src/transfer/HttpSession.h"

#include "updatemanager/src/transfer/BackgroundDownloader.h"

#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/Md5.h"
#include "tests/support/TempDir.h"

#include <boost/property_tree/ptree.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

using TestSupport::ClosedPort;
using TestSupport::LoopbackServer;
using Tolmera::UpdateManager::BackgroundDownloader;
using Tolmera::UpdateManager::DownloadStatus;
using Tolmera::UpdateManager::HttpSession;
using Tolmera::UpdateManager::UrlForLog;
using Result = HttpSession::ResultCode;

namespace
{

struct Fetched
{
    bool ok = false;
    Result result = Result::None;
    std::string body;
};

Fetched Fetch(HttpSession& session, const std::string& url, const std::map<std::string, std::string>& headers = {})
{
    Fetched f;
    session.Request(url, headers);
    f.ok = session.IsOk();
    std::ostringstream out;
    if (f.ok)
        while (session.Poll())
            session.ReadChunk(out);
    f.result = session.Result();
    f.body = out.str();
    return f;
}

std::string Pattern(std::size_t size)
{
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return text;
}

LoopbackServer::Reply Body(int status, const std::string& body,
                           std::vector<std::pair<std::string, std::string>> headers = {})
{
    LoopbackServer::Reply reply;
    reply.status = status;
    reply.body = body;
    reply.headers = std::move(headers);
    return reply;
}

} // namespace

// One row per line of the result table: what the server answers, and what
// the session must make of it.
struct StatusCase
{
    const char* name;
    LoopbackServer::Reply reply;
    std::int64_t offset;
    bool accepted;
    Result result;
    std::string body; // the body the caller reads, when accepted
};

class HttpSessionStatus : public ::testing::TestWithParam<StatusCase>
{};

TEST_P(HttpSessionStatus, SettlesTheResult)
{
    const StatusCase& c = GetParam();
    LoopbackServer server;
    server.Serve("/r", c.reply);
    HttpSession session;
    session.SetOffset(c.offset);
    const Fetched f = Fetch(session, server.Url("/r"));
    EXPECT_EQ(f.ok, c.accepted);
    EXPECT_EQ(f.result, c.result);
    if (c.accepted)
    {
        EXPECT_EQ(f.body, c.body);
    }
    EXPECT_EQ(server.Requests().size(), 1u); // a 302 is not followed
}

INSTANTIATE_TEST_SUITE_P(
    Table, HttpSessionStatus,
    ::testing::Values(StatusCase{"ok200", Body(200, "hello"), 0, true, Result::Complete, "hello"},
                      StatusCase{"created201", Body(201, "made"), 0, true, Result::Complete, "made"},
                      StatusCase{"accepted202", Body(202, "queued"), 0, true, Result::Complete, "queued"},
                      StatusCase{"partial206", Body(200, "0123456789"), 4, true, Result::Complete, "456789"},
                      StatusCase{"found302", Body(302, "moved body", {{"Location", "/elsewhere"}}), 0, true,
                                 Result::Complete, "moved body"},
                      StatusCase{"notFound404", Body(404, "no such thing"), 0, false, Result::Failed, ""},
                      StatusCase{"error500", Body(500, "boom"), 0, false, Result::Failed, ""},
                      StatusCase{"range416AtEnd", Body(416, "", {{"Content-Range", "bytes */5000"}}), 5000, true,
                                 Result::Complete, ""},
                      StatusCase{"range416Short", Body(416, "", {{"Content-Range", "bytes */5000"}}), 4000, false,
                                 Result::Failed, ""},
                      StatusCase{"range416Unreadable", Body(416, "", {{"Content-Range", "bytes */*"}}), 5000, false,
                                 Result::Failed, ""},
                      StatusCase{"range416NoSlash", Body(416, "", {{"Content-Range", "bytes 5000"}}), 5000, false,
                                 Result::Failed, ""},
                      StatusCase{"range416Missing", Body(416, ""), 5000, false, Result::ConnectionFailed, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpSession, FailedAnswerIsLoggedWithStatusHeadersAndBody)
{
    TestSupport::LogCapture log;
    LoopbackServer server;
    server.ServeBody("/missing", "nothing here", 404);
    HttpSession session;
    session.Request(server.Url("/missing?q=1"), {});
    EXPECT_FALSE(session.IsOk());
    EXPECT_EQ(session.Result(), Result::Failed);
    EXPECT_TRUE(log.Contains("Request /missing?q=1 failed,\n  response:\nHTTP/1.1 404 Not Found\r\n"));
    EXPECT_TRUE(log.Contains("Content-Length: 12"));
    EXPECT_TRUE(log.Contains("nothing here"));
}

TEST(HttpSession, UnreadableRangeOf416IsLogged)
{
    TestSupport::LogCapture log;
    LoopbackServer server;
    server.Serve("/r", Body(416, "", {{"Content-Range", "bytes */*"}}));
    HttpSession session;
    session.SetOffset(10);
    session.Request(server.Url("/r"), {});
    EXPECT_TRUE(log.Contains("Bad response header: Content-Range: bytes */*"));
    EXPECT_TRUE(log.Contains("Request /r failed,"));
}

// A 416 that gives no range says nothing of the resource: the request
// failed to connect, its head in the line, and nothing of it is read as the
// next answer.
TEST(HttpSession, RangeAnswerWithoutItsRangeIsAFailedConnection)
{
    TestSupport::LogCapture log;
    LoopbackServer server;
    server.Serve("/r", Body(416, "not this", {{"X-Mark", "m1"}}));
    server.ServeBody("/next", "next");
    HttpSession session;
    session.SetOffset(10);
    const Fetched f = Fetch(session, server.Url("/r"));
    EXPECT_FALSE(f.ok);
    EXPECT_EQ(f.result, Result::ConnectionFailed);
    EXPECT_TRUE(log.Contains("Error connecting to " + server.Url("/r") + ": ")) << log.All();
    EXPECT_TRUE(log.Contains("HTTP/1.1 416 ")) << log.All();
    EXPECT_TRUE(log.Contains("X-Mark: m1")) << log.All();
    EXPECT_FALSE(log.Contains("Request /r failed")) << log.All();
    session.SetOffset(0);
    EXPECT_EQ(Fetch(session, server.Url("/next")).body, "next");
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].clientPort, requests[1].clientPort);
}

TEST(HttpSession, RangeAnswerSizesAndPositions)
{
    LoopbackServer server;
    const std::string content = Pattern(20000);
    server.Serve("/f", Body(200, content));
    HttpSession session;
    session.SetOffset(5000);
    std::ostringstream out;
    out << std::string(5000, 'x'); // the caller's file holds the bytes before the offset
    session.Request(server.Url("/f"), {});
    ASSERT_TRUE(session.IsOk());
    EXPECT_TRUE(session.ContinuesAtOffset());
    EXPECT_EQ(session.TotalSize(), 20000);
    while (session.Poll())
        EXPECT_LE(session.ReadChunk(out), static_cast<std::int64_t>(HttpSession::ChunkSize));
    EXPECT_EQ(session.Result(), Result::Complete);
    EXPECT_EQ(session.Downloaded(), 20000);
    EXPECT_DOUBLE_EQ(session.Progress(), 1.0);
    EXPECT_EQ(out.str().substr(5000), content.substr(5000));
    EXPECT_EQ(server.Requests().at(0).Header("Range"), "bytes=5000-");
}

TEST(HttpSession, ServerIgnoringRangeIsNotTakenForAContinuation)
{
    LoopbackServer server;
    LoopbackServer::Reply whole = Body(200, Pattern(9000));
    whole.ranges = false;
    server.Serve("/f", whole);
    HttpSession session;
    session.SetOffset(4000);
    session.Request(server.Url("/f"), {});
    ASSERT_TRUE(session.IsOk());
    EXPECT_FALSE(session.ContinuesAtOffset());
}

TEST(HttpSession, RangeHeaderFollowsTheOffsetAndBeatsTheHeaderMap)
{
    LoopbackServer server;
    server.ServeBody("/f", Pattern(10000));
    HttpSession session;
    const std::map<std::string, std::string> headers{{"Range", "bytes=1-"}, {"X-Extra", "1"}};

    session.SetOffset(0);
    Fetch(session, server.Url("/f"), {});
    Fetch(session, server.Url("/f"), headers);
    session.SetOffset(5000);
    Fetch(session, server.Url("/f"), {});
    Fetch(session, server.Url("/f"), headers);

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_FALSE(requests[0].HasHeader("Range"));
    EXPECT_EQ(requests[1].Header("Range"), "bytes=1-");
    EXPECT_EQ(requests[1].Header("X-Extra"), "1");
    EXPECT_EQ(requests[2].Header("Range"), "bytes=5000-");
    EXPECT_EQ(requests[3].Header("Range"), "bytes=5000-");
}

TEST(HttpSession, ReusesItsConnectionForTheSameHostAndPort)
{
    LoopbackServer server;
    server.ServeBody("/a", "one");
    server.ServeBody("/b", "two");
    HttpSession session;
    EXPECT_EQ(Fetch(session, server.Url("/a")).body, "one");
    EXPECT_EQ(Fetch(session, server.Url("/b")).body, "two");
    LoopbackServer other;
    other.ServeBody("/c", "three");
    EXPECT_EQ(Fetch(session, other.Url("/c")).body, "three");

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].clientPort, requests[1].clientPort);
}

TEST(HttpSession, AbandonedBodyDoesNotSpoilTheNextRequest)
{
    LoopbackServer server;
    server.ServeBody("/big", Pattern(200000));
    server.ServeBody("/small", "small");
    HttpSession session;
    session.Request(server.Url("/big"), {});
    ASSERT_TRUE(session.Poll());
    std::ostringstream ignored;
    session.ReadChunk(ignored);
    // The rest of /big is left unread.
    const Fetched f = Fetch(session, server.Url("/small"));
    EXPECT_EQ(f.result, Result::Complete);
    EXPECT_EQ(f.body, "small");
}

TEST(HttpSession, BodiesWithoutContentLengthAreReadToTheirEnd)
{
    LoopbackServer server;
    const std::string content = Pattern(30000);
    LoopbackServer::Reply chunked = Body(200, content);
    chunked.mode = LoopbackServer::Body::Chunked;
    LoopbackServer::Reply untilClose = Body(200, content);
    untilClose.mode = LoopbackServer::Body::UntilClose;
    server.Serve("/chunked", chunked);
    server.Serve("/close", untilClose);

    for (const char* path : {"/chunked", "/close"})
    {
        HttpSession session;
        const Fetched f = Fetch(session, server.Url(path));
        EXPECT_EQ(f.result, Result::Complete) << path;
        EXPECT_EQ(f.body, content) << path;
        EXPECT_EQ(session.TotalSize(), -1) << path;
    }
}

struct CutCase
{
    const char* name;
    LoopbackServer::Body mode;
    LoopbackServer::Cut cut;
    Result result;
};

class HttpSessionCut : public ::testing::TestWithParam<CutCase>
{};

// A body short of its own end is an interruption, however the connection
// ended: a message whose "Content-Length" was not reached, a chunked body
// without its last chunk. Only a body that runs until the close is whole
// when the close is orderly.
TEST_P(HttpSessionCut, TellsAWholeBodyFromACutOne)
{
    const CutCase& c = GetParam();
    LoopbackServer server;
    LoopbackServer::Reply reply = Body(200, Pattern(100000));
    reply.mode = c.mode;
    reply.cutAfter = 30000;
    reply.cut = c.cut;
    server.Serve("/f", reply);
    HttpSession session;
    const Fetched f = Fetch(session, server.Url("/f"));
    EXPECT_TRUE(f.ok);
    EXPECT_EQ(f.result, c.result);
    EXPECT_LE(f.body.size(), 30000u);
    if (c.cut == LoopbackServer::Cut::Orderly)
    {
        EXPECT_EQ(f.body.size(), 30000u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HttpSessionCut,
    ::testing::Values(
        CutCase{"lengthOrderly", LoopbackServer::Body::WithLength, LoopbackServer::Cut::Orderly, Result::Interrupted},
        CutCase{"lengthAbrupt", LoopbackServer::Body::WithLength, LoopbackServer::Cut::Abrupt, Result::Interrupted},
        CutCase{"chunkedOrderly", LoopbackServer::Body::Chunked, LoopbackServer::Cut::Orderly, Result::Interrupted},
        CutCase{"chunkedAbrupt", LoopbackServer::Body::Chunked, LoopbackServer::Cut::Abrupt, Result::Interrupted},
        CutCase{"untilCloseOrderly", LoopbackServer::Body::UntilClose, LoopbackServer::Cut::Orderly, Result::Complete},
        CutCase{"untilCloseAbrupt", LoopbackServer::Body::UntilClose, LoopbackServer::Cut::Abrupt,
                Result::Interrupted}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpSession, StalledBodyTimesOutAsInterrupted)
{
    TestSupport::LogCapture log;
    LoopbackServer server;
    LoopbackServer::Reply reply = Body(200, Pattern(100000));
    reply.stallAfter = 20000;
    server.Serve("/f", reply);
    HttpSession session;
    const auto start = std::chrono::steady_clock::now();
    const Fetched f = Fetch(session, server.Url("/f"));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(f.result, Result::Interrupted);
    EXPECT_EQ(f.body.size(), 20000u);
    EXPECT_GE(waited, std::chrono::seconds(HttpSession::TimeoutSeconds - 1));
    // The line names the wait that ran out and its limit.
    EXPECT_TRUE(log.Contains("Request /f: the wait for the body ran out after 10 s")) << log.All();
}

TEST(HttpSession, StalledHeadTimesOutAsAFailedConnection)
{
    TestSupport::LogCapture log;
    LoopbackServer server;
    LoopbackServer::Reply reply;
    reply.raw = "HTTP/1.1 200 OK\r\n";
    reply.stallAfter = 0; // the head's end never comes, the connection stays
    server.Serve("/h", reply);
    HttpSession session;
    const auto start = std::chrono::steady_clock::now();
    session.Request(server.Url("/h"), {});
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(HttpSession::TimeoutSeconds - 1));
    EXPECT_EQ(session.Result(), Result::ConnectionFailed);
    EXPECT_TRUE(log.Contains("Error connecting to " + server.Url("/h") +
                             ": the wait for the answer's head ran out after 10 s\n"))
        << log.All();
}

TEST(HttpSession, ConnectionFailuresAreReportedAsSuch)
{
    TestSupport::LogCapture log;
    HttpSession session;
    const std::string refused = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x";
    for (const std::string& url : {refused, std::string("http://127.0.0.1:99999/x"), std::string("http://[bad")})
    {
        session.Request(url, {});
        EXPECT_FALSE(session.IsOk()) << url;
        EXPECT_EQ(session.Result(), Result::ConnectionFailed) << url;
        EXPECT_TRUE(log.Contains("Error connecting to " + url + ": ")) << url;
    }
    // The system's reason, as the networking library's own connect gives it.
    EXPECT_TRUE(log.Contains("Error connecting to " + refused + ": Connection refused\n")) << log.All();
}

TEST(HttpSession, AddressWithoutSchemeGoesOverHttp)
{
    LoopbackServer server;
    server.ServeBody("/x", "plain");
    HttpSession session;
    EXPECT_EQ(Fetch(session, "127.0.0.1:" + std::to_string(server.Port()) + "/x").body, "plain");
    EXPECT_EQ(Fetch(session, "HTTP://127.0.0.1:" + std::to_string(server.Port()) + "/x").body, "plain");
}

TEST(HttpSession, ReservedCharactersOfTheTargetAreEncoded)
{
    LoopbackServer server;
    HttpSession session;
    Fetch(session, server.Url("/api/resources/soft/A;B,C/mac/latest"));
    Fetch(session, server.Url("/my%20file.zip?x=a;b"));
    EXPECT_EQ(server.Requests().at(0).target, "/api/resources/soft/A%3BB%2CC/mac/latest");
    EXPECT_EQ(server.Requests().at(1).target, "/my%20file.zip?x=a%3Bb");
}

// A permalink's path as published, the target it must go out as, and the
// extension its decoded last segment gives.
struct PublishedCase
{
    const char* name;
    std::string published;
    std::string target;
    std::string extension;
};

void PrintTo(const PublishedCase& c, std::ostream* os)
{
    *os << c.name;
}

class HttpSessionPublishedPath : public ::testing::TestWithParam<PublishedCase>
{};

// The server answers 403 to any target that is not byte for byte the
// published one, as a server that checks signed addresses does.
TEST_P(HttpSessionPublishedPath, GoesOutAsPublished)
{
    const PublishedCase& c = GetParam();
    LoopbackServer server;
    server.SetMissingStatus(403);
    server.ServeBody(c.target, "signed");
    HttpSession session;
    const Fetched f = Fetch(session, server.Url(c.published) + "?sig=a%2Fb%3D");
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests().front().target, c.target + "?sig=a%2Fb%3D");
    EXPECT_EQ(f.result, Result::Complete);
    EXPECT_EQ(f.body, "signed");
    EXPECT_EQ(session.Extension(), c.extension);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HttpSessionPublishedPath,
    ::testing::Values(
        PublishedCase{"escapedDelimiters", "/dl/a%2Bb%3Dc%26d%40e%3Af.zip", "/dl/a%2Bb%3Dc%26d%40e%3Af.zip", ".zip"},
        PublishedCase{"escapedSlashStaysOneSegment", "/dl/x%2Fy.dmg", "/dl/x%2Fy.dmg", ".dmg"},
        PublishedCase{"extensionFromTheDecodedSegment", "/dl/Setup%2Epkg", "/dl/Setup%2Epkg", ".pkg"},
        PublishedCase{"lowerCaseEscapes", "/dl/a%2fb%20c.zip", "/dl/a%2fb%20c.zip", ".zip"},
        PublishedCase{"subDelimitersStayBare", "/dl/a(1)!*'$+=.zip", "/dl/a(1)!*'$+=.zip", ".zip"},
        PublishedCase{"whatCannotStandIsEscaped", "/dl/a b\"[x]^.zip", "/dl/a%20b%22%5Bx%5D%5E.zip", ".zip"},
        PublishedCase{"semicolonAndCommaEscaped", "/api/resources/soft/A;B,C/mac/latest",
                      "/api/resources/soft/A%3BB%2CC/mac/latest", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The query comes from the server's own JSON (a permalink): nothing in it
// may end the request line or start a header of its own.
TEST(HttpSession, NoBlankControlOrHighByteReachesTheRequestLine)
{
    struct Case
    {
        std::string pathEtc;
        std::string target;
    };
    const Case cases[] = {
        {"/f?q=a b", "/f?q=a%20b"},
        {"/f?q=a\r\nX-Injected: 1", "/f?q=a%0D%0AX-Injected:%201"},
        {"/f?q=\x01\x7f", "/f?q=%01%7F"},
        {"/f?q=caf\xc3\xa9", "/f?q=caf%C3%A9"},
        {"/f?q=\"<x>\"", "/f?q=%22%3Cx%3E%22"},
        {"/f?q=100%25&r=%zz%4", "/f?q=100%25&r=%25zz%254"},
    };
    for (const Case& c : cases)
    {
        LoopbackServer server;
        HttpSession session;
        Fetch(session, server.Url(c.pathEtc));
        ASSERT_EQ(server.Requests().size(), 1u) << c.pathEtc;
        const LoopbackServer::Request request = server.Requests().front();
        EXPECT_EQ(request.target, c.target);
        EXPECT_FALSE(request.HasHeader("X-Injected")) << c.pathEtc;
    }
}

struct ExtensionCase
{
    const char* name;
    std::string path;
    std::string disposition;
    std::string extension;
};

class HttpSessionExtension : public ::testing::TestWithParam<ExtensionCase>
{};

TEST_P(HttpSessionExtension, ComesFromTheAddressOrTheDisposition)
{
    const ExtensionCase& c = GetParam();
    LoopbackServer server;
    LoopbackServer::Reply reply = Body(200, "x");
    if (!c.disposition.empty())
        reply.headers.emplace_back("Content-Disposition", c.disposition);
    server.Serve(c.path.empty() ? "/" : c.path, reply);
    HttpSession session;
    Fetch(session, server.Url(c.path));
    EXPECT_EQ(session.Extension(), c.extension);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HttpSessionExtension,
    ::testing::Values(ExtensionCase{"dmg", "/d/Installer.dmg", "", ".dmg"}, ExtensionCase{"folder", "/d/dir/", "", ""},
                      ExtensionCase{"noPath", "", "", ""}, ExtensionCase{"lastDot", "/archive.tar.gz", "", ".gz"},
                      ExtensionCase{"dotDot", "/a/..", "", ""},
                      ExtensionCase{"disposition", "/get?id=3", "attachment; filename=x.pkg", ".pkg"},
                      ExtensionCase{"quoted", "/a.zip", "attachment; filename=\"x.pkg\"", ".pkg"},
                      ExtensionCase{"blankInName", "/a.zip", "attachment; filename=\"Setup 1.2.zip\"", ".zip"},
                      ExtensionCase{"caseMatters", "/a.zip", "attachment; FILENAME=x.pkg", ".zip"},
                      ExtensionCase{"firstOnly", "/a", "attachment; filename=b.dmg; filename=c.pkg", ".dmg"},
                      // A name holding a control byte is no name: the address decides.
                      ExtensionCase{"nulInName", "/a.bin", std::string("attachment; filename=\"x.zip\0.dmg\"", 33),
                                    ".bin"},
                      ExtensionCase{"controlInExtension", "/a.bin", "attachment; filename=\"x.pk\x01g\"", ".bin"},
                      ExtensionCase{"tabBeforeTheDot", "/a.bin", "attachment; filename=\"Set\tup.pkg\"", ".bin"},
                      ExtensionCase{"delInName", "/a.bin", "attachment; filename=x.dm\x7fg", ".bin"},
                      ExtensionCase{"controlInAddress", "/a.%01zip", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpSession, BasicAuthenticationSplitsAtTheFirstColon)
{
    LoopbackServer server;
    LoopbackServer::Reply reply = Body(200, "secret content");
    reply.user = "alice";
    reply.password = "Pw1:Pw2:Pw3";
    server.Serve("/f", reply);
    HttpSession session;

    EXPECT_EQ(Fetch(session, "http://alice:Pw1:Pw2:Pw3@127.0.0.1:" + std::to_string(server.Port()) + "/f").body,
              "secret content");
    EXPECT_EQ(Fetch(session, "http://alice:wrong@127.0.0.1:" + std::to_string(server.Port()) + "/f").result,
              Result::Failed);
    // A header-map entry replaces the credentials from the address.
    EXPECT_EQ(Fetch(session, "http://bob:x@127.0.0.1:" + std::to_string(server.Port()) + "/f",
                    {{"Authorization", "Basic YWxpY2U6UHcxOlB3MjpQdzM="}})
                  .result,
              Result::Complete);
}

TEST(HttpSession, NoPasswordReachesTheLog)
{
    TestSupport::LogCapture log;
    LoopbackServer server;
    server.ServeBody("/gone", "gone", 404);
    HttpSession session;
    const std::string hostRefused = "127.0.0.1:" + std::to_string(ClosedPort());
    session.Request("http://alice:Pw1:Pw2:Pw3@" + hostRefused + "/x", {});
    session.Request("http://alice:Pw1:Pw2:Pw3@127.0.0.1:" + std::to_string(server.Port()) + "/gone", {});
    session.Request("http://alice:Pw1/Pw2@Pw3@" + hostRefused + "/x", {});
    EXPECT_TRUE(log.Contains("Error connecting to http://alice@" + hostRefused + "/x"));
    EXPECT_FALSE(log.All().empty());
    EXPECT_EQ(log.All().find("Pw"), std::string::npos) << log.All();
}

TEST(HttpSession, UrlForLogLeavesOutOnlyThePassword)
{
    EXPECT_EQ(UrlForLog("https://u:p:q@h:1/a?b=c:d@e"), "https://u@h:1/a?b=c:d@e");
    EXPECT_EQ(UrlForLog("u:p@h/a"), "u@h/a");
    EXPECT_EQ(UrlForLog("http://u@h/a"), "http://u@h/a");
    EXPECT_EQ(UrlForLog("http://h:8080/a"), "http://h:8080/a");
    // A '@' in the path is not user information.
    EXPECT_EQ(UrlForLog("http://h:8080/a@b"), "http://h:8080/a@b");
    EXPECT_EQ(UrlForLog("http://h/a:b@c"), "http://h/a:b@c");
    EXPECT_EQ(UrlForLog("http://[::1]:80/a@b"), "http://[::1]:80/a@b");
    EXPECT_EQ(UrlForLog("http://u:p@h:8080/a@b"), "http://u@h:8080/a@b");
    // A password holding '/' is left out still.
    EXPECT_EQ(UrlForLog("http://u:p1/p2@h/x"), "http://u@h/x");
}

TEST(HttpSession, ContentLengthThatIsNotANumberIsAConnectionFailure)
{
    TestSupport::LogCapture log;
    LoopbackServer server;
    LoopbackServer::Reply reply = Body(200, "twelve bytes", {{"Content-Length", "12abc"}});
    reply.mode = LoopbackServer::Body::UntilClose; // the fixture sets no length of its own
    server.Serve("/f", reply);
    HttpSession session;
    session.Request(server.Url("/f"), {});
    EXPECT_FALSE(session.IsOk());
    EXPECT_EQ(session.Result(), Result::ConnectionFailed);
    EXPECT_TRUE(log.Contains("Error connecting to " + server.Url("/f") + ": ")) << log.All();
    EXPECT_TRUE(log.Contains("12abc")) << log.All();
    EXPECT_FALSE(log.Contains("Request /f failed")) << log.All();
}

// No "Accept-Encoding" is sent, so a coded answer is not the resource.
TEST(HttpSession, AnswerInAContentEncodingIsRefused)
{
    TestSupport::LogCapture log;
    LoopbackServer server;
    LoopbackServer::Reply gzip = Body(200, R"({"a": 1})");
    gzip.gzip = true;
    server.Serve("/gzip", gzip);
    server.Serve("/br", Body(200, "xyz", {{"Content-Encoding", "br"}}));
    server.Serve("/identity", Body(200, "plain", {{"Content-Encoding", "identity"}}));
    HttpSession session;

    for (const char* path : {"/gzip", "/br"})
    {
        const Fetched f = Fetch(session, server.Url(path));
        EXPECT_FALSE(f.ok) << path;
        EXPECT_EQ(f.result, Result::Failed) << path;
    }
    EXPECT_TRUE(log.Contains("Request /gzip failed: the answer is in the Content-Encoding \"gzip\", which was not "
                             "asked for"))
        << log.All();
    EXPECT_EQ(Fetch(session, server.Url("/identity")).body, "plain");
    for (const auto& request : server.Requests())
        EXPECT_FALSE(request.HasHeader("Accept-Encoding"));

    boost::property_tree::ptree tree;
    EXPECT_FALSE(session.GetJson(server.Url("/gzip"), tree, {}));
    EXPECT_EQ(session.Result(), Result::Failed);
}

TEST(HttpSession, RefusedAnswerKeepsOnly4KBOfItsBody)
{
    LoopbackServer server;
    LoopbackServer::Reply endless = Body(500, "#");
    endless.endless = true;
    server.Serve("/endless", endless);
    LoopbackServer::Reply liar = endless;
    liar.status = 404;
    liar.contentLength = 10LL << 30;
    server.Serve("/liar", liar);
    HttpSession session;
    for (const char* path : {"/endless", "/liar"})
    {
        TestSupport::LogCapture log;
        const auto start = std::chrono::steady_clock::now();
        session.Request(server.Url(path), {});
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << path;
        EXPECT_EQ(session.Result(), Result::Failed) << path;
        const std::string all = log.All();
        const auto line = all.find(" failed,\n  response:\n");
        ASSERT_NE(line, std::string::npos) << path;
        const auto body = all.find("\r\n\r\n", line) + 4;
        EXPECT_EQ(all.find_first_not_of('#', body) - body, HttpSession::MaxLoggedBody) << path;
    }
    // The connection was closed rather than read to its end: the next
    // request still works.
    server.ServeBody("/ok", "ok");
    EXPECT_EQ(Fetch(session, server.Url("/ok")).body, "ok");
}

// The bytes that have arrived are handed out at once, not after 8 KB.
TEST(HttpSession, ReadChunkHandsOutWhatHasArrived)
{
    LoopbackServer server;
    LoopbackServer::Reply trickle = Body(200, Pattern(200));
    trickle.trickleMs = 20;
    server.Serve("/slow", trickle);
    HttpSession session;
    session.Request(server.Url("/slow"), {});
    ASSERT_TRUE(session.IsOk());
    std::ostringstream out;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(session.Poll());
    const std::int64_t n = session.ReadChunk(out);
    EXPECT_GE(n, 1);
    EXPECT_LT(n, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(HttpSession, WaitCheckEndsAWaitWithinASlice)
{
    LoopbackServer server;
    LoopbackServer::Reply stalled = Body(200, Pattern(1000));
    stalled.stallAfter = 10;
    server.Serve("/stalled", stalled);
    HttpSession session;
    std::atomic<bool> keep{true};
    session.SetWaitCheck([&keep] { return keep.load(); });
    session.Request(server.Url("/stalled"), {});
    ASSERT_TRUE(session.IsOk());
    const auto start = std::chrono::steady_clock::now();
    std::thread stopper([&keep] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        keep.store(false);
    });
    // After the 10 bytes the read waits for more, until the check ends it.
    std::ostringstream out;
    while (session.Poll())
        session.ReadChunk(out);
    const auto waited = std::chrono::steady_clock::now() - start;
    stopper.join();
    EXPECT_EQ(session.Result(), Result::Interrupted);
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    EXPECT_LT(waited, std::chrono::seconds(2));
    EXPECT_EQ(out.str(), Pattern(1000).substr(0, 10));
}

// Hostile answers end in bounded time and memory, as answers that are not
// JSON.
TEST(HttpSessionJson, OverlongAnswersAreRefused)
{
    LoopbackServer server;
    // Blanks: no value or nesting limit refuses them before the size does.
    LoopbackServer::Reply endless = Body(200, " ");
    endless.endless = true;
    endless.mode = LoopbackServer::Body::UntilClose;
    server.Serve("/endless", endless);
    LoopbackServer::Reply chunked = endless;
    chunked.mode = LoopbackServer::Body::Chunked;
    server.Serve("/chunked", chunked);
    LoopbackServer::Reply liar = Body(200, "{}");
    liar.contentLength = 10LL << 30;
    server.Serve("/liar", liar);
    LoopbackServer::Reply justOver = Body(200, "[" + std::string(HttpSession::MaxJsonSize, ' ') + "]");
    server.Serve("/justOver", justOver);
    server.ServeBody("/limit", "[" + std::string(HttpSession::MaxJsonSize - 2, ' ') + "]");

    for (const char* path : {"/endless", "/chunked", "/liar", "/justOver"})
    {
        TestSupport::LogCapture log;
        HttpSession session;
        boost::property_tree::ptree tree;
        tree.put("kept", "yes");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(session.GetJson(server.Url(path), tree, {})) << path;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << path;
        EXPECT_NE(session.Result(), Result::ConnectionFailed) << path;
        EXPECT_EQ(tree.get<std::string>("kept"), "yes") << path;
        EXPECT_TRUE(log.Contains("Invalid json format Response: the answer is longer than 16777216 bytes"))
            << path << log.All().substr(0, 2000);
    }
    HttpSession session;
    boost::property_tree::ptree tree;
    EXPECT_TRUE(session.GetJson(server.Url("/limit"), tree, {}));
}

TEST(HttpSessionJson, DeepNestingIsRefusedAsNotJson)
{
    LoopbackServer server;
    server.ServeBody("/64", TestSupport::DeepJson(64));
    server.ServeBody("/65", TestSupport::DeepJson(65));
    server.ServeBody("/deep", TestSupport::DeepJson(100000));
    HttpSession session;
    boost::property_tree::ptree tree;
    EXPECT_TRUE(session.GetJson(server.Url("/64"), tree, {}));
    for (const char* path : {"/65", "/deep"})
    {
        TestSupport::LogCapture log;
        EXPECT_FALSE(session.GetJson(server.Url(path), tree, {})) << path;
        EXPECT_EQ(session.Result(), Result::Complete) << path;
        EXPECT_TRUE(log.Contains("Invalid json format Response: ")) << path;
    }
}

// An answer within the size limit that holds millions of values is refused
// as not JSON, and quickly: parsed, it would take gigabytes.
TEST(HttpSessionJson, ManyValuesAreRefusedAsNotJson)
{
    // "[0,0,...]"
    const auto zeros = [](std::size_t count) {
        std::string text = "[";
        text.reserve(2 * count + 1);
        for (std::size_t i = 0; i < count; ++i)
            text += i ? ",0" : "0";
        return text + "]";
    };
    LoopbackServer server;
    server.ServeBody("/100000", zeros(99999)); // and the array
    server.ServeBody("/flat", zeros(HttpSession::MaxJsonSize / 2 - 1));
    HttpSession session;
    boost::property_tree::ptree tree;
    EXPECT_TRUE(session.GetJson(server.Url("/100000"), tree, {}));
    EXPECT_EQ(tree.size(), 99999u);

    TestSupport::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(session.GetJson(server.Url("/flat"), tree, {}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(session.Result(), Result::Complete);
    EXPECT_EQ(tree.size(), 99999u) << "the tree is kept";
    EXPECT_TRUE(log.Contains("Invalid json format Response: <unspecified file>: more than 100000 values"))
        << log.All().substr(0, 2000);
}

// A shorter limit than the real 60 s, for the test's sake.
class JsonTimeLimit : public ::testing::Test
{
protected:
    JsonTimeLimit() { HttpSession::SetJsonTimeLimit(std::chrono::milliseconds(1500)); }
    ~JsonTimeLimit() override { HttpSession::SetJsonTimeLimit(std::chrono::milliseconds(0)); }
};

TEST_F(JsonTimeLimit, TricklingOrStalledAnswerEndsInTime)
{
    LoopbackServer server;
    LoopbackServer::Reply trickle = Body(200, "[" + std::string(1000, ' ') + "]");
    trickle.trickleMs = 5; // keeps sending: no single wait reaches the time-out
    server.Serve("/trickle", trickle);
    LoopbackServer::Reply chunked = trickle;
    chunked.mode = LoopbackServer::Body::Chunked;
    server.Serve("/chunked", chunked);
    LoopbackServer::Reply stalled = Body(200, "[1, 2, 3]");
    stalled.stallAfter = 2;
    server.Serve("/stalled", stalled);

    for (const char* path : {"/trickle", "/chunked", "/stalled"})
    {
        TestSupport::LogCapture log;
        HttpSession session;
        boost::property_tree::ptree tree;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(session.GetJson(server.Url(path), tree, {})) << path;
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, std::chrono::milliseconds(1400)) << path;
        EXPECT_LT(took, std::chrono::milliseconds(2500)) << path;
        EXPECT_EQ(session.Result(), Result::Interrupted) << path;
        EXPECT_TRUE(log.Contains("The answer did not arrive within 1500 ms")) << path << log.All();
        EXPECT_TRUE(log.Contains("Failed to get resources, connection interrupted.")) << path;
    }
    // The limit is for the whole fetch, not for the session.
    server.ServeBody("/fast", "{}");
    HttpSession session;
    boost::property_tree::ptree tree;
    EXPECT_TRUE(session.GetJson(server.Url("/fast"), tree, {}));
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    EXPECT_TRUE(session.GetJson(server.Url("/fast"), tree, {}));
}

TEST(HttpSessionJson, UnreachableServerAddsNoLineOfItsOwn)
{
    TestSupport::LogCapture log;
    HttpSession session;
    boost::property_tree::ptree tree;
    EXPECT_FALSE(session.GetJson("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/j", tree, {}));
    EXPECT_EQ(session.Result(), Result::ConnectionFailed);
    EXPECT_FALSE(log.Contains("Failed to get resources"));
}

// Hostile heads and framing, sent byte for byte as they stand.

namespace
{

LoopbackServer::Reply Raw(const std::string& bytes, int trickleMs = 0)
{
    LoopbackServer::Reply reply;
    reply.raw = bytes;
    reply.trickleMs = trickleMs;
    return reply;
}

// A wait check that ends every wait once `after` has passed.
std::function<bool()> StopAfter(std::chrono::milliseconds after)
{
    const auto at = std::chrono::steady_clock::now() + after;
    return [at] { return std::chrono::steady_clock::now() < at; };
}

std::chrono::milliseconds Since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

} // namespace

TEST(HttpSessionHead, ATrickledHeadEndsWhenTheWaitCheckSays)
{
    TestSupport::LogCapture log;
    // A byte every 300 ms: each wait is short, the head takes a minute.
    LoopbackServer server;
    server.Serve("/h", Raw("HTTP/1.1 200 OK\r\nX-Slow: " + std::string(200, 'x') + "\r\n\r\nbody", 300));
    HttpSession session;
    session.SetWaitCheck(StopAfter(std::chrono::milliseconds(1000)));
    const auto start = std::chrono::steady_clock::now();
    session.Request(server.Url("/h"), {});
    EXPECT_LT(Since(start).count(), 2000);
    EXPECT_FALSE(session.IsOk());
    EXPECT_EQ(session.Result(), Result::ConnectionFailed);
    // Not a time-out: the caller ended the wait.
    EXPECT_TRUE(log.Contains(": the wait for the answer's head was called off\n")) << log.All();
}

TEST(HttpSessionHead, ATrickledHeadCountsAgainstTheJsonTimeLimit)
{
    TestSupport::LogCapture log;
    LoopbackServer server;
    server.Serve("/a.json", Raw("HTTP/1.1 200 OK\r\nX-Slow: " + std::string(200, 'x') + "\r\n\r\n{}", 200));
    HttpSession::SetJsonTimeLimit(std::chrono::milliseconds(1000));
    HttpSession session;
    boost::property_tree::ptree tree;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(session.GetJson(server.Url("/a.json"), tree, {}));
    HttpSession::SetJsonTimeLimit(std::chrono::milliseconds(0));
    EXPECT_LT(Since(start).count(), 2000);
    EXPECT_TRUE(log.Contains("The answer did not arrive within 1000 ms")) << log.All();
}

struct HeadCase
{
    const char* name;
    std::string raw;
    bool endless;
    Result result;
    std::string body;
};

void PrintTo(const HeadCase& c, std::ostream* os)
{
    *os << c.name;
}

class HttpSessionHeads : public ::testing::TestWithParam<HeadCase>
{};

TEST_P(HttpSessionHeads, AreReadStrictlyAndInBoundedTime)
{
    const HeadCase& c = GetParam();
    LoopbackServer server;
    LoopbackServer::Reply reply = Raw(c.raw);
    reply.endless = c.endless;
    server.Serve("/h", reply);
    server.ServeBody("/next", "next");
    HttpSession session;
    const auto start = std::chrono::steady_clock::now();
    const Fetched f = Fetch(session, server.Url("/h"));
    EXPECT_LT(Since(start).count(), 5000);
    EXPECT_EQ(f.result, c.result);
    EXPECT_EQ(f.body, c.body);
    // Whatever the answer was, the next request gets its own answer, on a
    // new connection when this one was not read to a clean end.
    EXPECT_EQ(Fetch(session, server.Url("/next")).body, "next");
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    if (c.result != Result::Complete)
    {
        EXPECT_NE(requests[0].clientPort, requests[1].clientPort);
    }
}

const std::string Ok = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody";

// `count` header lines "X-Field-N: N".
std::string ManyFields(int count)
{
    std::string lines;
    for (int i = 0; i < count; ++i)
        lines += "X-Field-" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
    return lines;
}

INSTANTIATE_TEST_SUITE_P(
    Table, HttpSessionHeads,
    ::testing::Values(
        HeadCase{"interimAnswersArePassedOver",
                 "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + Ok, false,
                 Result::Complete, "body"},
        HeadCase{"tenInterimAnswers",
                 [] {
                     std::string raw;
                     for (int i = 0; i < 10; ++i)
                         raw += "HTTP/1.1 100 Continue\r\n\r\n";
                     return raw + Ok;
                 }(),
                 false, Result::Complete, "body"},
        HeadCase{"elevenInterimAnswers",
                 [] {
                     std::string raw;
                     for (int i = 0; i < 11; ++i)
                         raw += "HTTP/1.1 100 Continue\r\n\r\n";
                     return raw + Ok;
                 }(),
                 false, Result::ConnectionFailed, ""},
        HeadCase{"endlessContinues", "HTTP/1.1 100 Continue\r\n\r\n", true, Result::ConnectionFailed, ""},
        HeadCase{"endlessHeaderLines", "HTTP/1.1 200 OK\r\nX: y\r\n", false, Result::ConnectionFailed, ""},
        HeadCase{"headLongerThan64KiB", "HTTP/1.1 200 OK\r\nX: " + std::string(70 * 1024, 'y') + "\r\n\r\n", false,
                 Result::ConnectionFailed, ""},
        HeadCase{"cutAfterTheStatusLine", "HTTP/1.1 200 OK\r\n", false, Result::ConnectionFailed, ""},
        HeadCase{"cutInAHeaderLine", "HTTP/1.1 200 OK\r\nContent-Le", false, Result::ConnectionFailed, ""},
        HeadCase{"cutBeforeTheBlankLine", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n", false, Result::ConnectionFailed,
                 ""},
        HeadCase{"noStatusLine", "200 OK\r\n\r\nbody", false, Result::ConnectionFailed, ""},
        HeadCase{"statusOutsideTheLibrarysList", "HTTP/1.1 903 X\r\nContent-Length: 4\r\n\r\nbody", false,
                 Result::Failed, ""},
        HeadCase{"bareLineEnds", "HTTP/1.1 200 OK\nContent-Length: 4\n\nbody", false, Result::Complete, "body"},
        // Within the head's bound, no field is too long and none too many.
        HeadCase{"fieldOf12000Bytes", "HTTP/1.1 200 OK\r\nX-Long: " + std::string(12000, 'v') + "\r\n" + Ok.substr(17),
                 false, Result::Complete, "body"},
        HeadCase{"fieldOf60KiB", "HTTP/1.1 200 OK\r\nX-Long: " + std::string(60 * 1024, 'v') + "\r\n" + Ok.substr(17),
                 false, Result::Complete, "body"},
        HeadCase{"nameOf1000Bytes", "HTTP/1.1 200 OK\r\nX-" + std::string(1000, 'n') + ": 1\r\n" + Ok.substr(17), false,
                 Result::Complete, "body"},
        HeadCase{"manyFields", "HTTP/1.1 200 OK\r\n" + ManyFields(2000) + Ok.substr(17), false, Result::Complete,
                 "body"}),
    [](const auto& info) { return std::string(info.param.name); });

struct FramingCase
{
    const char* name;
    std::string raw;
    Result result;
    bool malformed;
    std::string body;
};

void PrintTo(const FramingCase& c, std::ostream* os)
{
    *os << c.name;
}

class HttpSessionFraming : public ::testing::TestWithParam<FramingCase>
{};

TEST_P(HttpSessionFraming, IsReadStrictly)
{
    const FramingCase& c = GetParam();
    LoopbackServer server;
    LoopbackServer::Reply reply = Raw(c.raw);
    reply.stallAfter = 0; // the connection stays open: only the framing ends the body
    server.Serve("/f", reply);
    server.ServeBody("/next", "next");
    HttpSession session;
    session.SetWaitCheck(StopAfter(std::chrono::milliseconds(3000)));
    const Fetched f = Fetch(session, server.Url("/f"));
    EXPECT_EQ(f.result, c.result);
    EXPECT_EQ(session.Malformed(), c.malformed);
    EXPECT_EQ(f.body, c.body);
    session.SetWaitCheck({});
    // Nothing of an answer that failed is read as the next one's (the
    // server here would hold a connection read to its end).
    if (c.result != Result::Complete)
    {
        EXPECT_EQ(Fetch(session, server.Url("/next")).body, "next");
    }
}

const std::string Chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Table, HttpSessionFraming,
    ::testing::Values(
        FramingCase{"chunked", Chunked + "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", Result::Complete, false,
                    "hello world"},
        FramingCase{"extensionsAndTrailers", Chunked + "5;name=value\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n",
                    Result::Complete, false, "hello"},
        FramingCase{"hexPrefix", Chunked + "0x5\r\nhello\r\n0\r\n\r\n", Result::Failed, true, ""},
        FramingCase{"plusSign", Chunked + "+5\r\nhello\r\n0\r\n\r\n", Result::Failed, true, ""},
        FramingCase{"minusZero", Chunked + "-0\r\n\r\n", Result::Failed, true, ""},
        FramingCase{"sixteenDigits", Chunked + "ffffffffffffffff\r\nhello\r\n0\r\n\r\n", Result::Failed, true, ""},
        FramingCase{"seventeenDigits", Chunked + "00000000000000005\r\nhello\r\n0\r\n\r\n", Result::Failed, true, ""},
        FramingCase{"noLineEndAfterTheChunk", Chunked + "5\r\nhelloX\r\n0\r\n\r\n", Result::Failed, true, "hello"},
        FramingCase{"trailerBeyond64KiB", Chunked + "5\r\nhello\r\n0\r\nX: " + std::string(70 * 1024, 't') + "\r\n\r\n",
                    Result::Failed, true, "hello"},
        FramingCase{"codingOtherThanChunked",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
                    Result::Failed, true, ""},
        FramingCase{"twoCodingFields",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "5\r\nhello\r\n0\r\n\r\n",
                    Result::Failed, true, ""},
        FramingCase{"codingBesideALength",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
                    Result::Failed, true, ""},
        FramingCase{"lengthsThatDisagree", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 4\r\n\r\nhello",
                    Result::Failed, true, ""},
        // Fields hidden from one reader and shown to another.
        FramingCase{"blankBeforeTheColon", "HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nhello", Result::Failed, true,
                    ""},
        FramingCase{"tabBeforeTheColon",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding\t: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", Result::Failed,
                    true, ""},
        FramingCase{"bareCrInAName", "HTTP/1.1 200 OK\r\nContent-Length\r: 2\r\n\r\nhello", Result::Failed, true, ""},
        FramingCase{"bareCrInAValue", "HTTP/1.1 200 OK\r\nX-A: 1\rContent-Length: 2\r\n\r\nhello", Result::Failed, true,
                    ""},
        FramingCase{"bareCrLine", "HTTP/1.1 200 OK\r\n\r\rContent-Length: 2\r\n\r\nhello", Result::Failed, true, ""},
        FramingCase{"continuationBeforeAnyField", "HTTP/1.1 200 OK\r\n Content-Length: 2\r\n\r\nhello", Result::Failed,
                    true, ""},
        FramingCase{"lengthsThatAgree", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
                    Result::Complete, false, "hello"},
        FramingCase{"negativeLength", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nHTTP/1.1 200 OK\r\n",
                    Result::Failed, true, ""},
        FramingCase{"lengthPast18Digits", "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000000000\r\n\r\nhello",
                    Result::Failed, true, ""},
        // A length that is no number at all is a failed connection.
        FramingCase{"lengthThatIsNoNumber", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello",
                    Result::ConnectionFailed, false, ""},
        FramingCase{"lengthBeyond64Bits", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nhello",
                    Result::ConnectionFailed, false, ""},
        FramingCase{"secondLengthNoNumber", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: five\r\n\r\nhello",
                    Result::ConnectionFailed, false, ""},
        FramingCase{
            "chunkedWithALengthThatIsNoNumber",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5x\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
            Result::ConnectionFailed, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpSessionHead, AConnectionEndedWithoutAnAnswerIsAFailedConnection)
{
    LoopbackServer server;
    LoopbackServer::Reply silent;
    silent.noAnswer = true;
    server.Serve("/none", silent);
    server.ServeBody("/ok", "ok");
    HttpSession session;
    // On a new connection and on one kept alive after a whole answer.
    for (const char* path : {"/none", "/ok", "/none"})
    {
        const Fetched f = Fetch(session, server.Url(path));
        EXPECT_EQ(f.result, std::string(path) == "/ok" ? Result::Complete : Result::ConnectionFailed) << path;
    }
    EXPECT_EQ(Fetch(session, server.Url("/ok")).body, "ok");
}

TEST(HttpSessionFraming, AWellFormedBodyThatEndsEarlyIsInterrupted)
{
    LoopbackServer server;
    server.Serve("/chunked", Raw(Chunked + "5\r\nhello\r\n"));
    server.Serve("/length", Raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello"));
    for (const char* path : {"/chunked", "/length"})
    {
        HttpSession session;
        const Fetched f = Fetch(session, server.Url(path));
        EXPECT_EQ(f.result, Result::Interrupted) << path;
        EXPECT_FALSE(session.Malformed()) << path;
        EXPECT_EQ(f.body, "hello") << path;
    }
}

// A head that hides a field fails with a line naming what is wrong, and the
// connection is not used again.
TEST(HttpSessionHead, AHiddenFieldIsNamedInTheLog)
{
    TestSupport::LogCapture log;
    LoopbackServer server;
    server.Serve("/h", Raw("HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nhello"));
    server.Serve("/cr", Raw("HTTP/1.1 200 OK\r\nX-A: 1\rContent-Length: 2\r\n\r\nhello"));
    HttpSession session;
    EXPECT_EQ(Fetch(session, server.Url("/h")).result, Result::Failed);
    EXPECT_EQ(Fetch(session, server.Url("/cr")).result, Result::Failed);
    EXPECT_TRUE(
        log.Contains("Request /h failed: the header field \"Content-Length \" has white space before its colon"))
        << log.All();
    EXPECT_TRUE(log.Contains("Request /cr failed: the head holds a CR that ends no line")) << log.All();
}

// The same heads through the downloader: a long field and many fields
// install, hidden fields fail the download for good.
class DownloadHeads : public ::testing::Test
{
protected:
    DownloadStatus Run(const std::string& path, const std::string& content)
    {
        BackgroundDownloader::Data data;
        data.url = server.Url(path);
        data.destination = dir / "Installer.dmg";
        data.checksum = TestSupport::Md5(content);
        data.expectedSize = static_cast<std::int64_t>(content.size());
        downloader.StartDownload(data);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (
            (downloader.GetStatus() == DownloadStatus::Idle || downloader.GetStatus() == DownloadStatus::Downloading) &&
            std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        downloader.Stop(true);
        return downloader.GetStatus();
    }

    TestSupport::TempDir dir;
    LoopbackServer server;
    BackgroundDownloader downloader;
};

TEST_F(DownloadHeads, LongAndManyFieldsInstall)
{
    const std::string content = Pattern(100000);
    LoopbackServer::Reply longField = Body(200, content, {{"X-Long", std::string(12000, 'v')}});
    server.Serve("/long.dmg", longField);
    LoopbackServer::Reply manyFields = Body(200, content);
    for (int i = 0; i < 120; ++i)
        manyFields.headers.emplace_back("X-Field-" + std::to_string(i), std::to_string(i));
    server.Serve("/many.dmg", manyFields);
    for (const char* path : {"/long.dmg", "/many.dmg"})
    {
        EXPECT_EQ(Run(path, content), DownloadStatus::Complete) << path;
        EXPECT_EQ(TestSupport::ReadFile(dir / "Installer.dmg"), content) << path;
    }
}

TEST_F(DownloadHeads, HiddenFieldsFailTheDownload)
{
    // Read to the close, either body would match its size and checksum.
    server.Serve("/blank.dmg", Raw("HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nhello"));
    server.Serve("/cr.dmg", Raw("HTTP/1.1 200 OK\r\nContent-Length\r: 2\r\n\r\nhello"));
    for (const char* path : {"/blank.dmg", "/cr.dmg"})
        EXPECT_EQ(Run(path, "hello"), DownloadStatus::Failed) << path;
}
