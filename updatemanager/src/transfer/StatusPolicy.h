#pragma once

#include "updatemanager/src/transfer/ResponseReader.h"

#include <cstdint>
#include <string>

namespace Tolmera::UpdateManager
{

/// What the session makes of a final answer's head, before any of its body
/// is read: how the body is framed, whether it is the resource asked for,
/// and what is logged. It needs no socket.
///
/// Accepted statuses: 200, 201, 202, 206, 302 (not followed), and a 416
/// whose "Content-Range" says the resource ends right at the start offset
/// (nothing is left to send). A status outside those is refused; so is an
/// answer in a "Content-Encoding" other than identity (none is asked for).
/// Fields that frame no body soundly (ResponseReader::BodyFraming, or a
/// length that does not fit after the offset) are unframed.
struct AnswerVerdict
{
    enum class Kind
    {
        Accepted,        ///< the body is the caller's to read
        Refused,         ///< a status not accepted: its body's start goes to the log
        UnaskedEncoding, ///< in a Content-Encoding not asked for (`error`)
        Unframed,        ///< no sound framing (`error`): nothing of it is read
        /// No answer to read, as a failed connection is (`error`): a
        /// "Content-Length" that is no number at all, or a 416 without
        /// "Content-Range", which says nothing of the resource (its head
        /// is in `error`).
        FailedConnection
    };

    Kind kind = Kind::Refused;
    ResponseReader::Frame frame; ///< the body's framing; not for Unframed
    /// The announced length, -1 without one (or with one that is no
    /// number); for a 416 whose range gives the resource's size, that size
    /// minus the offset.
    std::int64_t contentLength = -1;
    /// The connection may carry the next request once this answer is read.
    bool keepConnection = false;
    /// The body continues the resource at the offset: always for offset 0;
    /// for a positive offset and an accepted status, a 206 whose
    /// "Content-Range" starts there or a 416.
    bool continuesAtOffset = true;
    /// The file extension that "Content-Disposition" names (dot included);
    /// "" when it names none, or a name holding a control byte.
    std::string extension;
    /// Why the answer is Unframed, UnaskedEncoding or a FailedConnection.
    std::string error;
    /// A 416's "Content-Range" whose size cannot be read; "" otherwise.
    std::string badRange;
    /// A 302's "Location" (logged, not followed).
    std::string location;
};

/// The verdict on the final answer whose head (status line and header
/// lines, without the blank line) is `head` and whose status is `status`,
/// for a request from `offset`. It throws nothing of its own: every way an
/// answer fails is a Kind.
AnswerVerdict JudgeAnswer(const std::string& head, int status, std::int64_t offset);

} // namespace Tolmera::UpdateManager
