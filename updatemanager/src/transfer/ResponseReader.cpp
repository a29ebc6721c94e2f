/*
 * Parses one HTTP/1.x response step by step from byte buffers the caller supplies, keeping all
 * parse state in a private Impl behind ResponseReader. TakeHead appends head lines until the blank
 * line of a non-interim answer, and it discards each 1xx head as it ends. The caller then derives
 * a Frame from header values with BodyFraming and passes it to StartBody. TakeBody runs a state
 * machine over Part: it consumes chunk-size lines, chunk line ends and trailers itself, and
 * returns content as pointers into the caller's buffer. EndOfInput settles any pending outcome
 * when the connection closes, and Reset starts over.
 */
#include "updatemanager/src/transfer/ResponseReader.h"

#include "updatemanager/src/transfer/HeaderFields.h"

#include <algorithm>
#include <cstring>

namespace Tolmera::UpdateManager
{

namespace
{

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The status of a status line "HTTP/d.d ddd[ reason]", or -1.
int StatusOf(const std::string& line)
{
    // Example: "HTTP/1.1 404 Not Found" passes every check and yields 4*100+0*10+4 = 404.
    // "HTTP/1.1 2000" fails because the byte after the code is not a space, and any control byte
    // other than tab anywhere in the line gives -1.
    if (line.size() < 12 || line.compare(0, 5, "HTTP/") != 0 || !IsDigit(line[5]) || line[6] != '.' ||
        !IsDigit(line[7]) || line[8] != ' ' || !IsDigit(line[9]) || !IsDigit(line[10]) || !IsDigit(line[11]))
        return -1;
    if (line.size() > 12 && line[12] != ' ')
        return -1;
    for (const char c : line)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f)
            return -1;
    return (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
}

} // namespace

class ResponseReader::Impl
{
public:
    // States of the body parser. Head is only the state before StartBody, and Length, ChunkData
    // and UntilClose are the states in which bytes are content.
    enum class Part
    {
        Head,
        Length,
        UntilClose,
        ChunkSize,
        ChunkData,
        ChunkDataEnd,
        Trailer,
        Done,
    };

    // Assigning a default-built Impl clears every field, including the private counters and the
    // partial framing line.
    void Reset() { *this = Impl(); }

    std::size_t TakeHead(const char* data, std::size_t size)
    {
        std::size_t taken = 0;
        // The loop stops as soon as the head outcome leaves NeedMore, so bytes after the final
        // blank line are never taken and are left for the body.
        while (taken < size && headOutcome == Outcome::NeedMore)
        {
            const char* begin = data + taken;
            const auto* newline = static_cast<const char*>(std::memchr(begin, '\n', size - taken));
            const std::size_t n = newline ? static_cast<std::size_t>(newline - begin) + 1 : size - taken;
            // headBytes is not reset when an interim head is dropped, so MaxHeadSize bounds all
            // heads of the response together. On failure, the bytes of the offending line are not
            // counted as taken.
            if (headBytes + n > MaxHeadSize)
                return taken + Fail(headOutcome, "the head is longer than " + std::to_string(MaxHeadSize) + " bytes");
            head.append(begin, n);
            headBytes += n;
            taken += n;
            // A piece without a newline is a partial line; it stays in head and a later call
            // completes it.
            if (newline)
                EndHeadLine();
        }
        return taken;
    }

    void StartBody(const Frame& frame)
    {
        bodyOutcome = Outcome::NeedMore;
        switch (frame.framing)
        {
        case Framing::None:
            part = Part::Done;
            break;
        case Framing::Length:
            remaining = frame.length;
            // A length of 0 has no content, so the body is complete at once and TakeBody takes
            // nothing.
            part = remaining > 0 ? Part::Length : Part::Done;
            break;
        case Framing::Chunked:
            part = Part::ChunkSize;
            break;
        case Framing::UntilClose:
            part = Part::UntilClose;
            break;
        }
        if (part == Part::Done)
            bodyOutcome = Outcome::Complete;
    }

    Piece TakeBody(const char* data, std::size_t size, std::size_t most)
    {
        Piece piece;
        // Example with most 100 on "5\r\nhello\r\n0\r\n\r\n": the size line (3 bytes) sets
        // remaining to 5 and the content run takes "hello". The chunk line end, the "0" line and
        // the empty trailer line are then consumed, so taken is 15, size is 5 and the body is
        // Complete.
        while (piece.taken < size && bodyOutcome == Outcome::NeedMore)
        {
            if (AtContent())
            {
                // A second content run waits for the next call; with most 0 a call consumes
                // framing bytes only and stops at content.
                if (piece.content != nullptr || most == 0)
                    break; // one run a call
                std::size_t n = std::min(size - piece.taken, most);
                // A close-delimited body has no remaining count. Length and chunk content is
                // clipped so a run never reaches into the next framing line.
                if (part != Part::UntilClose)
                    n = static_cast<std::size_t>(std::min<std::int64_t>(remaining, static_cast<std::int64_t>(n)));
                piece.content = data + piece.taken;
                piece.size = n;
                piece.taken += n;
                if (part == Part::UntilClose)
                    continue;
                remaining -= static_cast<std::int64_t>(n);
                if (remaining == 0)
                    EndContent();
                continue;
            }
            // Counts the bytes taken even when it marks the body malformed; the malformed outcome
            // then ends the loop.
            piece.taken += TakeFramingLine(data + piece.taken, size - piece.taken);
        }
        return piece;
    }

    bool AtContent() const
    {
        // Outside NeedMore nothing is content, even an UntilClose body after EndOfInput has
        // completed it.
        return bodyOutcome == Outcome::NeedMore &&
               (part == Part::UntilClose || ((part == Part::Length || part == Part::ChunkData) && remaining > 0));
    }

    void EndOfInput()
    {
        // Only an UntilClose body is completed by the end of input. An unfinished head, any other
        // unfinished body, or a body never started after a complete head ended early.
        if (headOutcome == Outcome::NeedMore)
            headOutcome = Outcome::EndedEarly;
        else if (headOutcome == Outcome::Complete && bodyOutcome == Outcome::NeedMore)
            bodyOutcome = part == Part::UntilClose ? Outcome::Complete : Outcome::EndedEarly;
    }

    Outcome headOutcome = Outcome::NeedMore;
    Outcome bodyOutcome = Outcome::NeedMore;
    std::string head;
    int status = 0;
    // Number of 1xx heads dropped so far; the next one beyond MaxInterimAnswers fails the head.
    int interim = 0;
    std::string error;
    // Bytes of the current length body or chunk still to deliver.
    std::int64_t remaining = 0;
    Part part = Part::Head;

private:
    // Returns 0 so TakeHead can add it to its taken count.
    std::size_t Fail(Outcome& outcome, const std::string& why)
    {
        outcome = Outcome::Malformed;
        error = why;
        return 0;
    }

    void EndHeadLine()
    {
        // The line just added ends at head's end; it starts after the one before.
        const std::size_t end = head.size() - 1;
        // Example: for head "HTTP/1.1 200 OK\r\n", end is 16 and the search from 15 finds no
        // newline, so lineStart is 0 and this is the status line. For a lone "\n", the search
        // finds end itself, which the start >= end test also maps to 0.
        const std::size_t start = head.rfind('\n', end == 0 ? 0 : end - 1);
        const std::size_t lineStart = start == std::string::npos || start >= end ? 0 : start + 1;
        std::string line = head.substr(lineStart, end - lineStart);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Only the first line after a clear is a status line; that includes the first line after
        // each interim answer. An empty first line fails StatusOf.
        if (lineStart == 0)
        {
            status = StatusOf(line);
            if (status < 0)
                Fail(headOutcome, "the status line is not \"HTTP/d.d ddd ...\"");
            return;
        }
        // Header lines stay in head unparsed; only the blank line ends anything.
        if (!line.empty())
            return;
        head.erase(lineStart); // the blank line
        // 101 switches protocols, which was never asked for: final, refused.
        if (status >= 100 && status < 200 && status != 101)
        {
            if (++interim > MaxInterimAnswers)
            {
                Fail(headOutcome, "more than " + std::to_string(MaxInterimAnswers) + " interim answers");
                return;
            }
            // The interim head is dropped entirely, so Head() holds only the final answer and the
            // next line is read as a new status line.
            head.clear();
            return;
        }
        headOutcome = Outcome::Complete;
    }

    void EndContent()
    {
        // A length body ends with its content. A chunk must still be followed by an empty line,
        // which is checked in ChunkDataEnd.
        if (part == Part::Length)
        {
            part = Part::Done;
            bodyOutcome = Outcome::Complete;
        }
        else
        {
            part = Part::ChunkDataEnd;
        }
    }

    // Takes bytes of one framing line (chunk size, line end after a chunk,
    // trailer), and acts on it once it is whole.
    std::size_t TakeFramingLine(const char* data, std::size_t size)
    {
        const auto* newline = static_cast<const char*>(std::memchr(data, '\n', size));
        const std::size_t n = newline ? static_cast<std::size_t>(newline - data) + 1 : size;
        // The trailer limit shrinks as trailer lines complete, so it bounds the whole trailer.
        // Other framing lines each get MaxFramingLine, counting the partial bytes already held in
        // line.
        const std::size_t limit = part == Part::Trailer ? MaxTrailerSize - trailerBytes : MaxFramingLine;
        if (line.size() + n > limit)
            return Fail(bodyOutcome, part == Part::Trailer ? "the trailer is too long" : "a framing line is too long"),
                   n;
        // The newline is not stored, and a carriage return before it is stripped below, so both
        // "\n" and "\r\n" line ends are accepted.
        line.append(data, newline ? n - 1 : n);
        if (!newline)
            return n;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::string whole = std::move(line);
        line.clear();
        switch (part)
        {
        case Part::ChunkSize:
            ChunkSizeLine(whole);
            break;
        case Part::ChunkDataEnd:
            if (!whole.empty())
                Fail(bodyOutcome, "a chunk is not followed by its line end");
            else
                part = Part::ChunkSize;
            break;
        case Part::Trailer:
            // trailerBytes grows only when a trailer line is finished; the empty line that ends
            // the trailer completes the body.
            trailerBytes += n;
            if (whole.empty())
            {
                part = Part::Done;
                bodyOutcome = Outcome::Complete;
            }
            break;
        default:
            break;
        }
        return n;
    }

    void ChunkSizeLine(const std::string& text)
    {
        std::size_t digits = 0;
        std::int64_t size = 0;
        // Example: "1a;name=v" reads the digits 1 and a for size 26 and stops at ';', ignoring the
        // extension after it. "1a x" fails because x is neither blank nor ';'.
        while (digits < text.size() && HexValue(text[digits]) >= 0)
        {
            // The check runs before a sixteenth digit is added, so at most 15 hex digits are read.
            // Their largest value, 2^60 - 1, fits the int64 size.
            if (digits == MaxChunkSizeDigits)
            {
                Fail(bodyOutcome, "a chunk size has more than " + std::to_string(MaxChunkSizeDigits) + " digits");
                return;
            }
            size = size * 16 + HexValue(text[digits]);
            ++digits;
        }
        const std::size_t rest = text.find_first_not_of(" \t", digits);
        if (digits == 0 || (rest != std::string::npos && text[rest] != ';'))
        {
            Fail(bodyOutcome, "a chunk size is not hexadecimal digits");
            return;
        }
        remaining = size;
        // A zero-size chunk is the last one; the trailer follows and ends at its own empty line.
        part = size == 0 ? Part::Trailer : Part::ChunkData;
    }

    std::size_t headBytes = 0;
    std::string line;
    std::size_t trailerBytes = 0;
};

// The reader owns its Impl, and every public call below forwards to it.
ResponseReader::ResponseReader() : _impl(std::make_unique<Impl>()) {}

ResponseReader::~ResponseReader() = default;

void ResponseReader::Reset()
{
    _impl->Reset();
}

std::size_t ResponseReader::TakeHead(const char* data, std::size_t size)
{
    return _impl->TakeHead(data, size);
}

ResponseReader::Outcome ResponseReader::HeadOutcome() const
{
    return _impl->headOutcome;
}

const std::string& ResponseReader::Head() const
{
    return _impl->head;
}

int ResponseReader::Status() const
{
    return _impl->status;
}

int ResponseReader::InterimAnswers() const
{
    return _impl->interim;
}

void ResponseReader::StartBody(const Frame& frame)
{
    _impl->StartBody(frame);
}

ResponseReader::Piece ResponseReader::TakeBody(const char* data, std::size_t size, std::size_t most)
{
    return _impl->TakeBody(data, size, most);
}

bool ResponseReader::AtContent() const
{
    return _impl->AtContent();
}

std::int64_t ResponseReader::Remaining() const
{
    // Gives 0 for every part but Length, chunks included, whose remaining count is not exposed.
    return _impl->part == Impl::Part::Length ? _impl->remaining : 0;
}

void ResponseReader::EndOfInput()
{
    _impl->EndOfInput();
}

ResponseReader::Outcome ResponseReader::BodyOutcome() const
{
    return _impl->bodyOutcome;
}

const std::string& ResponseReader::Error() const
{
    return _impl->error;
}

ResponseReader::Frame ResponseReader::BodyFraming(int status, const std::vector<std::string>& transferEncodings,
                                                  const std::vector<std::string>& contentLengths)
{
    Frame frame;
    // These statuses never have a body; any framing fields are then ignored.
    if ((status >= 100 && status < 200) || status == 204 || status == 304)
    {
        frame.framing = Framing::None;
        return frame;
    }
    if (!transferEncodings.empty())
    {
        // Any Transfer-Encoding field gives Chunked framing even when error is set, so framing
        // alone does not show that the fields were sound.
        if (transferEncodings.size() != 1 || !IsToken(transferEncodings.front(), "chunked"))
            frame.error = "the answer's transfer coding is not \"chunked\" alone";
        else if (!contentLengths.empty())
            frame.error = "the answer has both a Content-Length and a transfer coding";
        frame.framing = Framing::Chunked;
        return frame;
    }
    // With no framing fields, the frame stays at its default, UntilClose.
    if (contentLengths.empty())
        return frame;
    frame.framing = Framing::Length;
    // Example: values "10" and "10" agree and give length 10. "10" then "12" fails at the second
    // value, and a value that DecimalSize rejects fails at once.
    for (std::size_t i = 0; i < contentLengths.size(); ++i)
    {
        const std::int64_t length = DecimalSize(TrimmedValue(contentLengths[i]));
        if (length < 0)
        {
            frame.error = "the answer's Content-Length \"" + contentLengths[i] + "\" is not a length";
            return frame;
        }
        if (i > 0 && length != frame.length)
        {
            frame.error = "the answer's Content-Length values disagree";
            return frame;
        }
        frame.length = length;
    }
    return frame;
}

} // namespace Tolmera::UpdateManager
