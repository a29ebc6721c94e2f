#include "updatemanager/src/transfer/StatusPolicy.h"

#include "basictools/Paths.h"
#include "updatemanager/src/transfer/HttpText.h"

#include <Poco/Net/MessageHeader.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>

#include <limits>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace Tolmera::UpdateManager
{

namespace
{

bool IsAcceptedStatus(int status)
{
    return status == 200 || status == 201 || status == 202 || status == 206 || status == 302;
}

// Every value of the field `name` (the library keeps repeated fields).
std::vector<std::string> AllValues(const Poco::Net::MessageHeader& fields, const std::string& name)
{
    std::vector<std::string> values;
    for (const auto& [field, value] : fields)
        if (Poco::icompare(field, name) == 0)
            values.push_back(value);
    return values;
}

bool HasToken(const std::string& value, const std::string& token)
{
    std::istringstream in(value);
    std::string part;
    while (std::getline(in, part, ','))
    {
        const auto first = part.find_first_not_of(" \t");
        const auto last = part.find_last_not_of(" \t");
        if (first != std::string::npos && Poco::icompare(part.substr(first, last - first + 1), token) == 0)
            return true;
    }
    return false;
}

// "1234" as a size, or -1 for anything that is no decimal size of 1 to 18 digits.
std::int64_t SizeOf(const std::string& text)
{
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::stoll(text);
}

// The header fields of the head, its status line left out.
Poco::Net::MessageHeader FieldsOf(const std::string& head)
{
    Poco::Net::MessageHeader fields;
    const auto lineEnd = head.find('\n');
    std::istringstream in(lineEnd == std::string::npos ? std::string("\r\n") : head.substr(lineEnd + 1) + "\r\n");
    fields.read(in);
    return fields;
}

// The framing, or why there is none (in frame.error).
ResponseReader::Frame FrameOf(int status, const Poco::Net::MessageHeader& fields, std::int64_t offset)
{
    const std::vector<std::string> lengths = AllValues(fields, "Content-Length");
    // A length that is no number at all is no answer to read (a failed
    // connection); one that is a number but frames no body soundly is
    // unframed.
    for (const std::string& length : lengths)
    {
        Poco::Int64 number = 0;
        if (!length.empty() && !Poco::NumberParser::tryParse64(length, number))
            throw std::runtime_error("the answer's Content-Length \"" + length + "\" is not a number");
    }
    ResponseReader::Frame frame = ResponseReader::BodyFraming(status, AllValues(fields, "Transfer-Encoding"), lengths);
    if (frame.error.empty() && frame.framing == ResponseReader::Framing::Length &&
        frame.length > std::numeric_limits<std::int64_t>::max() - offset)
        frame.error = "the answer's length does not fit after the offset";
    return frame;
}

} // namespace

AnswerVerdict JudgeAnswer(const std::string& head, int status, std::int64_t offset)
{
    const Poco::Net::MessageHeader fields = FieldsOf(head);
    AnswerVerdict verdict;
    const std::string connection = fields.get("Connection", std::string());
    verdict.keepConnection =
        head.compare(0, 8, "HTTP/1.1") == 0 ? !HasToken(connection, "close") : HasToken(connection, "keep-alive");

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
        if (!fields.has("Content-Range"))
        {
            verdict.failedConnection = "the answer 416 has no Content-Range, response:\n" + head;
            return verdict;
        }
        // Accepted only when the resource ends right at the offset.
        const std::string range = fields.get("Content-Range");
        const auto slash = range.rfind('/');
        const std::int64_t size = slash == std::string::npos ? -1 : SizeOf(range.substr(slash + 1));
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
                fields.get("Content-Range", std::string()).rfind("bytes " + std::to_string(offset) + "-", 0) == 0;
        else
            verdict.continuesAtOffset = status == 416;
    }
    if (status == 302)
        verdict.location = fields.get("Location", std::string());

    // No "Accept-Encoding" is sent: a coded body is not the resource.
    const std::string coding = fields.get("Content-Encoding", std::string());
    if (accepted && !coding.empty() && Poco::icompare(coding, "identity") != 0)
    {
        verdict.kind = AnswerVerdict::Kind::Coded;
        verdict.error = "the answer is in the Content-Encoding \"" + coding + "\", which was not asked for";
    }
    else
    {
        verdict.kind = accepted ? AnswerVerdict::Kind::Accepted : AnswerVerdict::Kind::Refused;
    }

    if (fields.has("Content-Disposition"))
    {
        // A name holding a control byte is no usable name: the address's
        // extension stays, as without the header.
        const std::string name = FileNameFromDisposition(fields.get("Content-Disposition"));
        if (name.find('.') != std::string::npos && !HoldsControlByte(name))
            verdict.extension = FileNameExtension(name);
    }
    return verdict;
}

} // namespace Tolmera::UpdateManager
