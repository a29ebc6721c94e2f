/*
 * Tests ResponseReader, which parses an HTTP response in steps. TakeHead consumes bytes until the
 * final head is complete, passing over interim answers such as 100 and 103. StartBody then takes a
 * Frame, TakeBody hands back body content as Length, Chunked, UntilClose or None framing dictates,
 * and EndOfInput marks the end of the connection. Feed drives that sequence over an answer cut
 * into pieces, and the table checks that outcomes and content do not depend on the cut.
 * BodyFraming, tested last, turns the status and the coding and length field values into a Frame.
 */
#include "updatemanager/src/transfer/ResponseReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Tolmera::UpdateManager::ResponseReader;
using Outcome = ResponseReader::Outcome;
using Framing = ResponseReader::Framing;

namespace
{

// What the reader made of an answer fed in pieces of `piece` bytes (0: all
// at once), the input ending after it when `ends`.
struct Read
{
    // Outcomes start as NeedMore, so a read that never reaches the body reports NeedMore for it.
    Outcome head = Outcome::NeedMore;
    Outcome body = Outcome::NeedMore;
    int status = 0;
    std::string content;
    std::string error;
};

// Cuts pieces of at most step bytes; bytes a call did not take stay in pending and are offered
// again before more are cut, so the reader may see pieces shorter than step.
Read Feed(const std::string& answer, std::size_t piece, bool ends, const ResponseReader::Frame& frame)
{
    ResponseReader reader;
    Read read;
    std::size_t at = 0;
    const std::size_t step = piece == 0 ? answer.size() : piece;
    std::string pending;
    bool inBody = false;
    while (at < answer.size() || !pending.empty())
    {
        if (pending.empty())
        {
            pending = answer.substr(at, step);
            at += pending.size();
        }
        if (!inBody)
        {
            // TakeHead returns how many bytes it consumed; the rest, possibly the start of the
            // body, stays pending for TakeBody.
            pending.erase(0, reader.TakeHead(pending.data(), pending.size()));
            if (reader.HeadOutcome() != Outcome::NeedMore)
            {
                // A head that is Malformed or EndedEarly stops the feed without a body.
                if (reader.HeadOutcome() != Outcome::Complete)
                    break;
                // The frame comes from the test case, not from the head's fields.
                reader.StartBody(frame);
                inBody = true;
            }
            continue;
        }
        const ResponseReader::Piece taken = reader.TakeBody(pending.data(), pending.size(), 3);
        // A piece may carry no content (a null pointer) yet still have consumed bytes.
        read.content.append(taken.content == nullptr ? "" : std::string(taken.content, taken.size));
        pending.erase(0, taken.taken);
        // Complete, EndedEarly or Malformed ends the feed, and any remaining bytes are left
        // unread.
        if (reader.BodyOutcome() != Outcome::NeedMore)
            break;
    }
    // EndOfInput comes only after all pieces, so with ends a short Length body becomes EndedEarly
    // and an UntilClose body becomes Complete.
    if (ends)
        reader.EndOfInput();
    read.head = reader.HeadOutcome();
    // With no body started, the body outcome stays NeedMore whatever the reader holds.
    read.body = inBody ? reader.BodyOutcome() : Outcome::NeedMore;
    read.status = reader.Status();
    read.error = reader.Error();
    return read;
}

struct ReaderCase
{
    const char* name;
    std::string answer;
    ResponseReader::Frame frame;
    bool ends; // the connection ends after the bytes
    Outcome head;
    Outcome body;
    std::string content;
};

// Makes gtest print a case by its name rather than its bytes.
void PrintTo(const ReaderCase& c, std::ostream* os)
{
    *os << c.name;
}

// The Frame fields are the framing, the length used by Length framing, and an error text, which is
// empty here.
ResponseReader::Frame Length(std::int64_t n)
{
    return {Framing::Length, n, ""};
}
const ResponseReader::Frame Chunked{Framing::Chunked, 0, ""};
const ResponseReader::Frame UntilClose{Framing::UntilClose, 0, ""};
const ResponseReader::Frame NoBody{Framing::None, 0, ""};
// A final head with status 200 and one field; the body starts after its blank line.
const std::string Head = "HTTP/1.1 200 OK\r\nX: y\r\n\r\n";

class ResponseReaderTable : public ::testing::TestWithParam<ReaderCase>
{};

// Whatever pieces the bytes come in, the outcome and the content are the same.
TEST_P(ResponseReaderTable, ReadsTheSameInAnyPieces)
{
    const ReaderCase& c = GetParam();
    // 0 feeds everything at once, 1 splits every CRLF, and 2 and 7 cut across line ends and chunk
    // boundaries at other places.
    for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{7}})
    {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        const Read read = Feed(c.answer, piece, c.ends, c.frame);
        EXPECT_EQ(read.head, c.head) << read.error;
        EXPECT_EQ(read.body, c.body) << read.error;
        EXPECT_EQ(read.content, c.content);
    }
}

// Chunk sizes are hex in either case, with optional ;extensions and bare LF line ends; a 0x
// prefix, a sign, an empty size or 16 digits make the body Malformed, while 15 digits pass. A
// 5000-byte size line, a 70000-byte trailer or head, or a chunk without its line end are Malformed
// too, the last after its content was delivered. A cut-short head with ends gives EndedEarly with
// the body still NeedMore.
INSTANTIATE_TEST_SUITE_P(
    Table, ResponseReaderTable,
    ::testing::Values(
        ReaderCase{"length", Head + "hello", Length(5), false, Outcome::Complete, Outcome::Complete, "hello"},
        ReaderCase{"lengthEndedEarly", Head + "hel", Length(5), true, Outcome::Complete, Outcome::EndedEarly, "hel"},
        ReaderCase{"lengthNeedsMore", Head + "hel", Length(5), false, Outcome::Complete, Outcome::NeedMore, "hel"},
        ReaderCase{"lengthZero", Head, Length(0), false, Outcome::Complete, Outcome::Complete, ""},
        ReaderCase{"noBody", "HTTP/1.1 204 No Content\r\n\r\n", NoBody, false, Outcome::Complete, Outcome::Complete,
                   ""},
        ReaderCase{"untilClose", Head + "all of it", UntilClose, true, Outcome::Complete, Outcome::Complete,
                   "all of it"},
        ReaderCase{"untilCloseOpen", Head + "so far", UntilClose, false, Outcome::Complete, Outcome::NeedMore,
                   "so far"},
        ReaderCase{"chunked", Head + "5\r\nhello\r\n1;a=b\r\n!\r\n0\r\nT: 1\r\n\r\n", Chunked, false, Outcome::Complete,
                   Outcome::Complete, "hello!"},
        ReaderCase{"chunkedUpperHex", Head + "A\r\n0123456789\r\n0\r\n\r\n", Chunked, false, Outcome::Complete,
                   Outcome::Complete, "0123456789"},
        ReaderCase{"chunkedBareLineEnds", Head + "5\nhello\n0\n\n", Chunked, false, Outcome::Complete,
                   Outcome::Complete, "hello"},
        ReaderCase{"chunkedEndedEarly", Head + "5\r\nhello\r\n", Chunked, true, Outcome::Complete, Outcome::EndedEarly,
                   "hello"},
        ReaderCase{"chunkedHexPrefix", Head + "0x5\r\nhello\r\n0\r\n\r\n", Chunked, false, Outcome::Complete,
                   Outcome::Malformed, ""},
        ReaderCase{"chunkedPlus", Head + "+5\r\nhello\r\n", Chunked, false, Outcome::Complete, Outcome::Malformed, ""},
        ReaderCase{"chunkedMinusZero", Head + "-0\r\n\r\n", Chunked, false, Outcome::Complete, Outcome::Malformed, ""},
        ReaderCase{"chunkedEmptySize", Head + "\r\nhello", Chunked, false, Outcome::Complete, Outcome::Malformed, ""},
        ReaderCase{"chunked15Digits", Head + "000000000000005\r\nhello\r\n0\r\n\r\n", Chunked, false, Outcome::Complete,
                   Outcome::Complete, "hello"},
        ReaderCase{"chunked16Digits", Head + "0000000000000005\r\nhello\r\n0\r\n\r\n", Chunked, false,
                   Outcome::Complete, Outcome::Malformed, ""},
        ReaderCase{"chunkWithoutLineEnd", Head + "5\r\nhelloX\r\n", Chunked, false, Outcome::Complete,
                   Outcome::Malformed, "hello"},
        ReaderCase{"chunkSizeLineTooLong", Head + "5;" + std::string(5000, 'e') + "\r\nhello\r\n", Chunked, false,
                   Outcome::Complete, Outcome::Malformed, ""},
        ReaderCase{"trailerTooLong", Head + "0\r\nT: " + std::string(70000, 't') + "\r\n\r\n", Chunked, false,
                   Outcome::Complete, Outcome::Malformed, ""},
        ReaderCase{"interimPassedOver",
                   "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Hints\r\nLink: x\r\n\r\n" + Head + "ok", Length(2), false,
                   Outcome::Complete, Outcome::Complete, "ok"},
        ReaderCase{"headCutShort", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", Length(5), true, Outcome::EndedEarly,
                   Outcome::NeedMore, ""},
        ReaderCase{"noStatusLine", "HTTP/1.1 OK\r\n\r\n", Length(0), false, Outcome::Malformed, Outcome::NeedMore, ""},
        ReaderCase{"headTooLong", "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'x') + "\r\n\r\n", Length(0), false,
                   Outcome::Malformed, Outcome::NeedMore, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// MaxInterimAnswers interim heads followed by a final one are accepted, and one more makes the
// head Malformed with an error text naming 10; status 903 is accepted as it stands.
TEST(ResponseReader, CountsInterimAnswersAndReadsTheStatusAsANumber)
{
    std::string answer;
    for (int i = 0; i < ResponseReader::MaxInterimAnswers; ++i)
        answer += "HTTP/1.1 100 Continue\r\n\r\n";
    Read read = Feed(answer + "HTTP/1.1 903 Unheard Of\r\n\r\n", 0, false, Length(0));
    EXPECT_EQ(read.head, Outcome::Complete);
    EXPECT_EQ(read.status, 903);
    read = Feed(answer + "HTTP/1.1 100 Continue\r\n\r\n" + Head, 0, false, Length(0));
    EXPECT_EQ(read.head, Outcome::Malformed);
    EXPECT_EQ(read.error, "more than 10 interim answers");
}

// TakeHead consumes up to and including the final blank line, so what follows is the body; Head()
// keeps only the final head without that blank line, and HTTP/1.0 is accepted.
TEST(ResponseReader, GivesTheFinalHeadWithoutItsBlankLine)
{
    ResponseReader reader;
    const std::string answer = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 206 Partial\r\nA: 1\r\n\r\nbody";
    const std::size_t taken = reader.TakeHead(answer.data(), answer.size());
    EXPECT_EQ(answer.substr(taken), "body");
    EXPECT_EQ(reader.Head(), "HTTP/1.0 206 Partial\r\nA: 1\r\n");
    EXPECT_EQ(reader.Status(), 206);
    EXPECT_EQ(reader.InterimAnswers(), 1);
}

struct FramingCase
{
    const char* name;
    int status;
    std::vector<std::string> codings;
    std::vector<std::string> lengths;
    Framing framing;
    std::int64_t length;
    bool error;
};

void PrintTo(const FramingCase& c, std::ostream* os)
{
    *os << c.name;
}

class BodyFramingTable : public ::testing::TestWithParam<FramingCase>
{};

TEST_P(BodyFramingTable, FollowsTheFieldsStrictly)
{
    const FramingCase& c = GetParam();
    const ResponseReader::Frame frame = ResponseReader::BodyFraming(c.status, c.codings, c.lengths);
    // A non-empty error text means the fields were rejected; framing and length are compared only
    // when there is no error.
    EXPECT_EQ(!frame.error.empty(), c.error) << frame.error;
    if (!c.error)
    {
        EXPECT_EQ(frame.framing, c.framing);
        EXPECT_EQ(frame.length, c.length);
    }
}

// No fields give UntilClose. A length may carry surrounding blanks and may repeat when equal;
// differing values, a sign, trailing text or 19 digits are rejected, while 18 digits pass. Only a
// single coding field holding just chunked, capitalised or not, gives Chunked, and adding a length
// rejects it. Statuses 204 and 304 give None whatever the fields say.
INSTANTIATE_TEST_SUITE_P(
    Table, BodyFramingTable,
    ::testing::Values(
        FramingCase{"noFields", 200, {}, {}, Framing::UntilClose, 0, false},
        FramingCase{"length", 200, {}, {"42"}, Framing::Length, 42, false},
        FramingCase{"lengthWithBlanks", 200, {}, {" 42 "}, Framing::Length, 42, false},
        FramingCase{"sameLengthTwice", 200, {}, {"42", "42"}, Framing::Length, 42, false},
        FramingCase{"lengthsDisagree", 200, {}, {"42", "43"}, Framing::Length, 0, true},
        FramingCase{"negativeLength", 200, {}, {"-1"}, Framing::Length, 0, true},
        FramingCase{"plusLength", 200, {}, {"+5"}, Framing::Length, 0, true},
        FramingCase{"lengthWithText", 200, {}, {"12abc"}, Framing::Length, 0, true},
        FramingCase{"eighteenDigits", 200, {}, {"999999999999999999"}, Framing::Length, 999999999999999999, false},
        FramingCase{"nineteenDigits", 200, {}, {"1000000000000000000"}, Framing::Length, 0, true},
        FramingCase{"chunked", 200, {"chunked"}, {}, Framing::Chunked, 0, false},
        FramingCase{"chunkedInCapitals", 200, {"Chunked"}, {}, Framing::Chunked, 0, false},
        FramingCase{"gzipThenChunked", 200, {"gzip, chunked"}, {}, Framing::Chunked, 0, true},
        FramingCase{"twoCodingFields", 200, {"chunked", "chunked"}, {}, Framing::Chunked, 0, true},
        FramingCase{"codingAndLength", 200, {"chunked"}, {"5"}, Framing::Chunked, 0, true},
        FramingCase{"identityCoding", 200, {"identity"}, {}, Framing::Chunked, 0, true},
        FramingCase{"noContent", 204, {}, {"5"}, Framing::None, 0, false},
        FramingCase{"notModified", 304, {"chunked"}, {}, Framing::None, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
