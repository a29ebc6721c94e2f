#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Tolmera::UpdateManager
{

/// Reads one HTTP/1.x response from the bytes of a connection, without the
/// connection: whoever owns the socket feeds it what arrives and learns what
/// the bytes are. It splits off the head (the status line and header lines
/// up to the blank line), passing over interim answers (1xx), and then takes
/// the body apart by its framing (a length, chunked, or up to the end of the
/// connection), handing out the content in place.
///
/// It is strict: a status line that is not "HTTP/d.d ddd ...", a head
/// longer than MaxHeadSize, more than MaxInterimAnswers interim answers, a
/// chunk size that is not 1 to 15 hexadecimal digits, a chunk not followed
/// by its line end and a trailer longer than MaxTrailerSize are malformed.
/// Header fields are not parsed here (HeaderFields does that);
/// BodyFraming() turns the fields that frame a body into a framing.
///
///     reader.Reset();
///     while (reader.HeadOutcome() == NeedMore) used += reader.TakeHead(bytes, size);
///     reader.StartBody(BodyFraming(...));
///     Piece piece = reader.TakeBody(bytes, size, most);   // repeat
///     reader.EndOfInput();                                 // the connection ended
class ResponseReader
{
public:
    enum class Outcome
    {
        NeedMore,   ///< more bytes are needed
        Complete,   ///< the head, or the body, is whole
        EndedEarly, ///< the input ended before the end (a cut connection)
        Malformed   ///< the bytes are no answer (see Error())
    };

    enum class Framing
    {
        None,      ///< no body at all (204, 304)
        Length,    ///< so many bytes
        Chunked,   ///< chunked transfer coding
        UntilClose ///< up to the end of the connection
    };

    /// A body's framing, or why the header fields give none.
    struct Frame
    {
        Framing framing = Framing::UntilClose;
        std::int64_t length = 0; ///< Length only
        std::string error;       ///< "" when the fields are sound
    };

    /// What one TakeBody() call did: it took `taken` bytes of the input,
    /// among them the `size` content bytes at `content` (inside the input).
    struct Piece
    {
        std::size_t taken = 0;
        const char* content = nullptr;
        std::size_t size = 0;
    };

    static constexpr std::size_t MaxHeadSize = 64 * 1024;
    static constexpr int MaxInterimAnswers = 10;
    static constexpr std::size_t MaxChunkSizeDigits = 15;
    static constexpr std::size_t MaxFramingLine = 4096;
    static constexpr std::size_t MaxTrailerSize = 64 * 1024;

    ResponseReader();
    ~ResponseReader();
    ResponseReader(const ResponseReader&) = delete;
    ResponseReader& operator=(const ResponseReader&) = delete;

    /// Starts on a new response.
    void Reset();

    /// Takes bytes of the head from the input and returns how many: it
    /// stops right after the final head's blank line (what follows is the
    /// body's) or at a malformed byte.
    std::size_t TakeHead(const char* data, std::size_t size);
    Outcome HeadOutcome() const;

    /// The final head, from its status line up to and without its blank
    /// line; its status code and the number of interim answers before it.
    const std::string& Head() const;
    int Status() const;
    int InterimAnswers() const;

    /// Starts on the body with the framing that BodyFraming() gave.
    void StartBody(const Frame& frame);

    /// Takes framing bytes, then at most `most` content bytes (at most one
    /// run of them), from the input.
    Piece TakeBody(const char* data, std::size_t size, std::size_t most);

    /// Whether the next input byte would be content: in a chunk, or in a
    /// length or close-delimited body that has not ended.
    bool AtContent() const;

    /// Content bytes of a Length body still to come.
    std::int64_t Remaining() const;

    /// The connection ended; a close-delimited body is then complete, a
    /// head or another body that has not reached its end ended early.
    void EndOfInput();

    Outcome BodyOutcome() const;

    /// Why the input is malformed.
    const std::string& Error() const;

    /// The framing that HTTP/1.1 gives a body of a final answer with
    /// `status`, from all its "Transfer-Encoding" and "Content-Length"
    /// values: no body for 1xx, 204 and 304; exactly "chunked" (one field)
    /// for chunked; one decimal length (repeated values must agree) for a
    /// length; else up to the end. Any other coding, a length that is not
    /// 1 to 18 decimal digits, lengths that disagree or a length beside a
    /// coding are errors.
    static Frame BodyFraming(int status, const std::vector<std::string>& transferEncodings,
                             const std::vector<std::string>& contentLengths);

private:
    class Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace Tolmera::UpdateManager
