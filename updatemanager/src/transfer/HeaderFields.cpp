/*
 * Splits an answer's head into ordered name and value pairs and refuses heads that different
 * parsers could frame differently. Every value is then trimmed and decoded. Lookups scan that list
 * in order and compare names without regard to case. The free helpers trim values, find tokens in
 * comma lists and read decimal sizes.
 */
#include "updatemanager/src/transfer/HeaderFields.h"

#include <Poco/Net/MessageHeader.h>

#include <cctype>

namespace Tolmera::UpdateManager
{

namespace
{

constexpr const char* Blanks = " \t";

bool SameName(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

} // namespace

bool HeaderFields::Read(const std::string& head, std::string& error)
{
    _fields.clear();
    // A head with no newline holds only a status line: it yields no fields, and Read succeeds.
    std::size_t start = head.find('\n'); // the status line is not a field
    while (start != std::string::npos && start + 1 <= head.size())
    {
        const std::size_t begin = start + 1;
        const std::size_t end = std::min(head.find('\n', begin), head.size());
        std::string line = head.substr(begin, end - begin);
        // The last line may lack a newline; it is still read, and then the loop ends. A head that
        // ends in a newline gives one last empty line, which is skipped.
        start = end < head.size() ? end : std::string::npos;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // A CR left inside a line, as in "A: 1\rB: 2", could end a line for another reader.
        if (line.find('\r') != std::string::npos)
        {
            error = "the head holds a CR that ends no line";
            return false;
        }
        if (line.empty())
            continue;
        if (line.front() == ' ' || line.front() == '\t')
        {
            if (_fields.empty())
            {
                error = "the head's first header line begins with white space";
                return false;
            }
            // The continuation keeps its leading blanks: " a" followed by " b" gives " a b", which
            // is trimmed later to "a b".
            _fields.back().second += line;
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        if (colon > 0 && (line[colon - 1] == ' ' || line[colon - 1] == '\t'))
        {
            error = "the header field \"" + line.substr(0, colon) + "\" has white space before its colon";
            return false;
        }
        _fields.emplace_back(line.substr(0, colon), line.substr(colon + 1));
    }
    // Trimming and decoding wait until every continuation has joined, so a value split over
    // several lines is handled as one.
    for (Field& field : _fields)
        field.second = Poco::Net::MessageHeader::decodeWord(TrimmedValue(field.second));
    return true;
}

bool HeaderFields::Has(const std::string& name) const
{
    for (const Field& field : _fields)
        if (SameName(field.first, name))
            return true;
    return false;
}

std::string HeaderFields::Get(const std::string& name, const std::string& fallback) const
{
    for (const Field& field : _fields)
        if (SameName(field.first, name))
            return field.second;
    return fallback;
}

std::vector<std::string> HeaderFields::All(const std::string& name) const
{
    std::vector<std::string> values;
    for (const Field& field : _fields)
        if (SameName(field.first, name))
            values.push_back(field.second);
    return values;
}

std::string TrimmedValue(const std::string& value)
{
    const auto first = value.find_first_not_of(Blanks);
    if (first == std::string::npos)
        return std::string();
    return value.substr(first, value.find_last_not_of(Blanks) - first + 1);
}

bool IsToken(const std::string& value, const std::string& token)
{
    return SameName(TrimmedValue(value), token);
}

bool HasToken(const std::string& value, const std::string& token)
{
    std::size_t begin = 0;
    for (;;)
    {
        const auto comma = value.find(',', begin);
        // Each comma-separated piece is trimmed and compared on its own: in "keep-alive, Close"
        // the piece " Close" matches "close".
        if (IsToken(value.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin), token))
            return true;
        if (comma == std::string::npos)
            return false;
        begin = comma + 1;
    }
}

std::int64_t DecimalSize(const std::string& text)
{
    // With at most 18 digits the value stays below 10^18, well within std::int64_t, so std::stoll
    // cannot overflow. A sign, a blank or an empty text gives -1.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::stoll(text);
}

} // namespace Tolmera::UpdateManager
