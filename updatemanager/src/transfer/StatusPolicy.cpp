#include "updatemanager/src/transfer/StatusPolicy.h"

#include "basictools/Paths.h"
#include "updatemanager/src/transfer/HeaderFields.h"
#include "updatemanager/src/transfer/HttpText.h"

#include <Poco/NumberParser.h>

#include <limits>
#include <vector>

namespace Tolmera::UpdateManager
{

namespace
{

bool IsAcceptedStatus(int status)
{
    return status == 200 || status == 201 || status == 202 || status == 206 || status == 302;
}

// A "Content-Length" that is no number at all; "" when every one is.
std::string LengthThatIsNoNumber(const std::vector<std::string>& lengths)
{
    for (const std::string& length : lengths)
    {
        Poco::Int64 number = 0;
        if (!length.empty() && !Poco::NumberParser::tryParse64(length, number))
            return length;
    }
    return std::string();
}

// The framing, or why there is none (in frame.error).
ResponseReader::Frame FrameOf(int status, const HeaderFields& fields, std::int64_t offset)
{
    const std::vector<std::string> lengths = fields.All("Content-Length");
    ResponseReader::Frame frame = ResponseReader::BodyFraming(status, fields.All("Transfer-Encoding"), lengths);
    if (frame.error.empty() && frame.framing == ResponseReader::Framing::Length &&
        frame.length > std::numeric_limits<std::int64_t>::max() - offset)
        frame.error = "the answer's length does not fit after the offset";
    return frame;
}

} // namespace

AnswerVerdict JudgeAnswer(const std::string& head, int status, std::int64_t offset)
{
    AnswerVerdict verdict;
    HeaderFields fields;
    std::string hidden;
    if (!fields.Read(head, hidden))
    {
        // Another reader of the same bytes may frame them otherwise.
        verdict.kind = AnswerVerdict::Kind::Unframed;
        verdict.error = hidden;
        return verdict;
    }
    const std::string connection = fields.Get("Connection", std::string());
    verdict.keepConnection =
        head.compare(0, 8, "HTTP/1.1") == 0 ? !HasToken(connection, "close") : HasToken(connection, "keep-alive");

    // A length that is no number at all is no answer to read (a failed
    // connection); one that is a number but frames no body soundly is
    // unframed.
    const std::string noNumber = LengthThatIsNoNumber(fields.All("Content-Length"));
    if (!noNumber.empty())
    {
        verdict.kind = AnswerVerdict::Kind::FailedConnection;
        verdict.error = "the answer's Content-Length \"" + noNumber + "\" is not a number";
        return verdict;
    }
    verdict.frame = FrameOf(status, fields, offset);
    if (!verdict.frame.error.empty())
    {
        verdict.kind = AnswerVerdict::Kind::Unframed;
        verdict.error = verdict.frame.error;
        return verdict;
    }
    verdict.contentLength = verdict.frame.framing == ResponseReader::Framing::Length ? verdict.frame.length : -1;

    bool accepted = IsAcceptedStatus(status);
    if (status == 416)
    {
        if (!fields.Has("Content-Range"))
        {
            verdict.kind = AnswerVerdict::Kind::FailedConnection;
            verdict.error = "the answer 416 has no Content-Range, response:\n" + head;
            return verdict;
        }
        // Accepted only when the resource ends right at the offset.
        const std::string range = fields.Get("Content-Range");
        const auto slash = range.rfind('/');
        const std::int64_t size = slash == std::string::npos ? -1 : DecimalSize(range.substr(slash + 1));
        if (size >= 0)
        {
            verdict.contentLength = size - offset;
            accepted = size == offset;
        }
        else if (!range.empty())
        {
            verdict.badRange = range;
        }
    }
    if (offset > 0 && accepted)
    {
        if (status == 206)
            verdict.continuesAtOffset =
                fields.Get("Content-Range", std::string()).rfind("bytes " + std::to_string(offset) + "-", 0) == 0;
        else
            verdict.continuesAtOffset = status == 416;
    }
    if (status == 302)
        verdict.location = fields.Get("Location", std::string());

    // No "Accept-Encoding" is sent: a coded body is not the resource.
    const std::string coding = fields.Get("Content-Encoding", std::string());
    if (accepted && !coding.empty() && !IsToken(coding, "identity"))
    {
        verdict.kind = AnswerVerdict::Kind::UnaskedEncoding;
        verdict.error = "the answer is in the Content-Encoding \"" + coding + "\", which was not asked for";
    }
    else
    {
        verdict.kind = accepted ? AnswerVerdict::Kind::Accepted : AnswerVerdict::Kind::Refused;
    }

    if (fields.Has("Content-Disposition"))
    {
        // A name holding a control byte is no usable name: the address's
        // extension stays, as without the header.
        const std::string name = FileNameFromDisposition(fields.Get("Content-Disposition"));
        if (name.find('.') != std::string::npos && !HoldsControlByte(name))
            verdict.extension = FileNameExtension(name);
    }
    return verdict;
}

} // namespace Tolmera::UpdateManager
