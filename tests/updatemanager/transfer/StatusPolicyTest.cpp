/*
 * Table-driven tests of JudgeAnswer, which takes an answer's head, the status parsed from it and
 * the offset the request asked from, and returns a verdict. Each case fixes the kind, the content
 * length, whether the body continues at the offset, the extension taken from Content-Disposition,
 * and text that must appear in the error, badRange or location notes. Two more tests cover when
 * the connection may be kept and a length that is not a number.
 */
#include "updatemanager/src/transfer/StatusPolicy.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

using Tolmera::UpdateManager::AnswerVerdict;
using Tolmera::UpdateManager::JudgeAnswer;
using Kind = AnswerVerdict::Kind;

namespace
{

// One answer's head (its status line and header lines) and what the session
// must make of it for a request from `offset`.
struct VerdictCase
{
    const char* name;
    std::string head;
    // The byte offset the request resumed from; 0 asks for the whole resource.
    std::int64_t offset;
    Kind kind;
    // -1 when the head gives no length; for a 416 it is the total from Content-Range minus the
    // offset.
    std::int64_t contentLength;
    // False when the body starts anywhere other than the offset, so it cannot be appended to what
    // is already on disk.
    bool continuesAtOffset;
    std::string extension;
    std::string note; // part of error, badRange or location
};

// Lets gtest print a parameter as its case name instead of its bytes.
void PrintTo(const VerdictCase& c, std::ostream* os)
{
    *os << c.name;
}

// "HTTP/1.1 " is 9 characters, so the next three are the status code; for example "HTTP/1.1 416
// Range..." gives 416. This holds only for heads built by Head.
int StatusOf(const std::string& head)
{
    return std::stoi(head.substr(9, 3));
}

// Fields are joined to the status line by CRLF, with no trailing CRLF; with no fields the head is
// the status line alone.
std::string Head(const std::string& statusLine, const std::string& fields = "")
{
    return "HTTP/1.1 " + statusLine + (fields.empty() ? "" : "\r\n" + fields);
}

} // namespace

class StatusPolicyTable : public ::testing::TestWithParam<VerdictCase>
{};

TEST_P(StatusPolicyTable, JudgesTheHead)
{
    const VerdictCase& c = GetParam();
    const AnswerVerdict v = JudgeAnswer(c.head, StatusOf(c.head), c.offset);
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(v.contentLength, c.contentLength);
    EXPECT_EQ(v.continuesAtOffset, c.continuesAtOffset);
    EXPECT_EQ(v.extension, c.extension);
    // The three notes are joined by '|' so that one search can find the case's note in whichever
    // of them holds it.
    const std::string notes = v.error + "|" + v.badRange + "|" + v.location;
    // An empty note is found in any string, so the check that follows is what makes an empty note
    // mean that no note was set.
    EXPECT_NE(notes.find(c.note), std::string::npos) << notes;
    if (c.note.empty())
    {
        EXPECT_EQ(notes, "||");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, StatusPolicyTable,
    ::testing::Values(
        VerdictCase{"ok200", Head("200 OK", "Content-Length: 5"), 0, Kind::Accepted, 5, true, "", ""},
        VerdictCase{"created201", Head("201 Created", "Content-Length: 4"), 0, Kind::Accepted, 4, true, "", ""},
        VerdictCase{"accepted202", Head("202 Accepted"), 0, Kind::Accepted, -1, true, "", ""},
        VerdictCase{"found302", Head("302 Found", "Location: /elsewhere\r\nContent-Length: 3"), 0, Kind::Accepted, 3,
                    true, "", "/elsewhere"},
        VerdictCase{"notFound404", Head("404 Not Found", "Content-Length: 9"), 0, Kind::Refused, 9, true, "", ""},
        VerdictCase{"noContent204", Head("204 No Content"), 0, Kind::Refused, -1, true, "", ""},
        VerdictCase{"error500", Head("500 Internal Server Error"), 0, Kind::Refused, -1, true, "", ""},
        // Resuming: only a 206 that starts at the offset continues the file.
        VerdictCase{"partialAtTheOffset",
                    Head("206 Partial Content", "Content-Range: bytes 100-199/200\r\nContent-Length: 100"), 100,
                    Kind::Accepted, 100, true, "", ""},
        VerdictCase{"partialElsewhere",
                    Head("206 Partial Content", "Content-Range: bytes 0-199/200\r\nContent-Length: 200"), 100,
                    Kind::Accepted, 200, false, "", ""},
        VerdictCase{"wholeResourceForARange", Head("200 OK", "Content-Length: 200"), 100, Kind::Accepted, 200, false,
                    "", ""},
        VerdictCase{"range416AtEnd", Head("416 Range Not Satisfiable", "Content-Range: bytes */5000"), 5000,
                    Kind::Accepted, 0, true, "", ""},
        VerdictCase{"range416Short", Head("416 Range Not Satisfiable", "Content-Range: bytes */5000"), 4000,
                    Kind::Refused, 1000, true, "", ""},
        VerdictCase{"range416Unreadable", Head("416 Range Not Satisfiable", "Content-Range: bytes */*"), 5000,
                    Kind::Refused, -1, true, "", "bytes */*"},
        VerdictCase{"range416NoSlash", Head("416 Range Not Satisfiable", "Content-Range: bytes 5000"), 5000,
                    Kind::Refused, -1, true, "", "bytes 5000"},
        VerdictCase{"range416Missing", Head("416 Range Not Satisfiable", "Content-Length: 0\r\nX-Mark: m1"), 5000,
                    Kind::FailedConnection, 0, true, "", "X-Mark: m1"},
        // No "Accept-Encoding" is sent: a coded body is not the resource.
        VerdictCase{"gzipCoded", Head("200 OK", "Content-Encoding: gzip\r\nContent-Length: 5"), 0,
                    Kind::UnaskedEncoding, 5, true, "", "\"gzip\""},
        VerdictCase{"identityCoded", Head("200 OK", "Content-Encoding: identity\r\nContent-Length: 5"), 0,
                    Kind::Accepted, 5, true, "", ""},
        VerdictCase{"codedButRefused", Head("404 Not Found", "Content-Encoding: gzip"), 0, Kind::Refused, -1, true, "",
                    ""},
        // Unsound framing: nothing of the body is taken.
        VerdictCase{"lengthsThatDisagree", Head("200 OK", "Content-Length: 5\r\nContent-Length: 6"), 0, Kind::Unframed,
                    -1, true, "", "disagree"},
        VerdictCase{"negativeLength", Head("200 OK", "Content-Length: -1"), 0, Kind::Unframed, -1, true, "", "\"-1\""},
        VerdictCase{"lengthPastTheOffset", Head("200 OK", "Content-Length: 999999999999999999"),
                    std::numeric_limits<std::int64_t>::max() - 10, Kind::Unframed, -1, true, "", "after the offset"},
        VerdictCase{"codingBesideALength", Head("200 OK", "Transfer-Encoding: chunked\r\nContent-Length: 5"), 0,
                    Kind::Unframed, -1, true, "", "both"},
        // A field hidden from one reader of the head is no framing.
        VerdictCase{"blankBeforeTheColon", Head("200 OK", "Content-Length : 2"), 0, Kind::Unframed, -1, true, "",
                    "white space before its colon"},
        VerdictCase{"bareCr", Head("200 OK", "X-A: 1\rContent-Length: 2"), 0, Kind::Unframed, -1, true, "",
                    "a CR that ends no line"},
        // No field is too long to read, whatever the library's own limits.
        VerdictCase{"longFieldBeforeTheLength",
                    Head("200 OK", "X-Long: " + std::string(12000, 'v') + "\r\nContent-Length: 7"), 0, Kind::Accepted,
                    7, true, "", ""},
        // The file name of "Content-Disposition" gives the extension.
        VerdictCase{"dispositionQuoted", Head("200 OK", "Content-Disposition: attachment; filename=\"x.pkg\""), 0,
                    Kind::Accepted, -1, true, ".pkg", ""},
        VerdictCase{"dispositionCutAtABlank",
                    Head("200 OK", "Content-Disposition: attachment; filename=\"Setup 1.2.zip\""), 0, Kind::Accepted,
                    -1, true, "", ""},
        VerdictCase{"dispositionOfARefusedAnswer", Head("404 Not Found", "Content-Disposition: filename=a.dmg"), 0,
                    Kind::Refused, -1, true, ".dmg", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Whether the connection may carry the next request: HTTP/1.1 unless it
// says "close", HTTP/1.0 only when it says "keep-alive".
TEST(StatusPolicy, KeepsTheConnectionAsTheVersionAndFieldsSay)
{
    EXPECT_TRUE(JudgeAnswer("HTTP/1.1 200 OK", 200, 0).keepConnection);
    // Connection is a comma-separated list matched without regard to case, so "Close" after
    // another token still ends the connection.
    EXPECT_FALSE(JudgeAnswer("HTTP/1.1 200 OK\r\nConnection: upgrade, Close", 200, 0).keepConnection);
    // HTTP/1.0 with no Connection field closes by default.
    EXPECT_FALSE(JudgeAnswer("HTTP/1.0 200 OK", 200, 0).keepConnection);
    EXPECT_TRUE(JudgeAnswer("HTTP/1.0 200 OK\r\nConnection: Keep-Alive", 200, 0).keepConnection);
}

// A length that is no number at all is a failed connection, whatever the
// status and framing.
TEST(StatusPolicy, ALengthThatIsNoNumberIsAFailedConnection)
{
    // The cases are trailing letters, a second length that is a word, a value beyond int64, and a
    // bad length beside chunked coding; the last shows that a non-number wins over the Unframed
    // "both" rule.
    for (const char* fields :
         {"Content-Length: 12abc", "Content-Length: 5\r\nContent-Length: five", "Content-Length: 99999999999999999999",
          "Transfer-Encoding: chunked\r\nContent-Length: x"})
    {
        // Both an ordinary status and 416, whose length is otherwise derived from Content-Range,
        // must give FailedConnection.
        for (const int status : {200, 416})
        {
            // The reason phrase "X" is arbitrary, since JudgeAnswer gets the status as its own
            // argument.
            const AnswerVerdict v = JudgeAnswer(Head(std::to_string(status) + " X", fields), status, 0);
            EXPECT_EQ(v.kind, Kind::FailedConnection) << status << " " << fields;
            EXPECT_NE(v.error.find("is not a number"), std::string::npos) << v.error;
        }
    }
}
