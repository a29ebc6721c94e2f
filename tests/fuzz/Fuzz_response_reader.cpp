// The response reader on arbitrary bytes, fed in pieces whose size the
// input picks: it never crashes, never hands out more content than it was
// given, and a well-formed chunked body built from the input comes out byte
// for byte, whatever the pieces.
#include "tests/fuzz/ChunkedText.h"
#include "updatemanager/src/transfer/ResponseReader.h"

#include <cstdlib>
#include <string>

using Tolmera::UpdateManager::ResponseReader;

namespace
{

// Feeds `answer` in pieces of `piece` bytes; the content handed out.
std::string Read(const std::string& answer, std::size_t piece, const ResponseReader::Frame& frame,
                 ResponseReader::Outcome& body)
{
    ResponseReader reader;
    std::string content;
    bool inBody = false;
    for (std::size_t at = 0; at < answer.size();)
    {
        const std::size_t n = std::min(piece, answer.size() - at);
        std::size_t used = 0;
        while (used < n)
        {
            if (!inBody)
            {
                used += reader.TakeHead(answer.data() + at + used, n - used);
                if (reader.HeadOutcome() == ResponseReader::Outcome::NeedMore)
                    continue;
                if (reader.HeadOutcome() != ResponseReader::Outcome::Complete)
                    return content;
                reader.StartBody(frame);
                inBody = true;
                continue;
            }
            if (reader.BodyOutcome() != ResponseReader::Outcome::NeedMore)
                break;
            const ResponseReader::Piece p = reader.TakeBody(answer.data() + at + used, n - used, 1 + piece % 7);
            if (p.size > n - used || p.taken > n - used)
                std::abort(); // handed out more than it was given
            content.append(p.content == nullptr ? "" : std::string(p.content, p.size));
            used += p.taken;
        }
        at += n;
    }
    reader.EndOfInput();
    body = reader.BodyOutcome();
    return content;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const std::size_t piece = 1 + data[0] % 97;
    const std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    ResponseReader::Outcome body = ResponseReader::Outcome::NeedMore;

    // Any bytes, under each framing.
    const ResponseReader::Frame frames[] = {{ResponseReader::Framing::Chunked, 0, ""},
                                            {ResponseReader::Framing::Length, data[1], ""},
                                            {ResponseReader::Framing::UntilClose, 0, ""}};
    Read(rest, piece, frames[data[1] % 3], body);

    // A well-formed chunked body: the content, whole.
    const std::string answer =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + FuzzSupport::Chunked(rest, data, size);
    if (Read(answer, piece, frames[0], body) != rest || body != ResponseReader::Outcome::Complete)
        std::abort();
    return 0;
}
