#include "basictools/xml_tools.h"

#include "basictools/CException.h"

#include <cstring>
#include <fstream>

namespace Tolmera
{

namespace
{
// The excerpt runs from the error position to the first line feed or NUL
// (not taken), ">" or last character (taken), or 100 characters.
std::string Excerpt(const std::string& buffer, const char* where)
{
    std::string excerpt;
    if (!where || where < buffer.data())
        return excerpt;
    std::size_t pos = static_cast<std::size_t>(where - buffer.data());
    for (; pos < buffer.size() && excerpt.size() < 100; ++pos)
    {
        const char c = buffer[pos];
        if (c == '\n' || c == '\0')
            break;
        excerpt += c;
        if (c == '>' || pos + 1 == buffer.size())
            break;
    }
    return excerpt;
}

CException ParseFailure(const std::string& path, const std::string& message, const std::string& buffer,
                        const char* where)
{
    return CException("Failed to parse file: " + path + "\nwith message: \"" + message +
                          "\"\nat location: " + Excerpt(buffer, where),
                      "basictools/xml_tools", 158);
}

// rapidxml's classes of characters.
bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool IsNameChar(char c)
{
    return c != '\0' && !IsSpace(c) && c != '/' && c != '>' && c != '?';
}

bool IsAttributeNameChar(char c)
{
    return IsNameChar(c) && c != '<' && c != '=' && c != '!';
}

/// Finds where the elements of a NUL-terminated text first nest deeper than
/// a limit, reading the text as rapidxml does: the same markup is skipped
/// (comments, CDATA, declarations, processing instructions, DOCTYPE and its
/// bracketed part) and attribute values are quoted only where rapidxml
/// expects them, so a ">" or "/>" inside one neither ends nor closes its tag.
/// At a fault in the markup that stops rapidxml the scan stops too, as
/// nothing behind it is parsed; other faults it reads past, which can only
/// add levels.
class XmlDepthScan
{
public:
    XmlDepthScan(const char* text, bool fullParse, std::size_t limit)
        : _cursor(text), _fullParse(fullParse), _limit(limit)
    {
    }

    /// The "<" that opens the first element one level too deep, or null.
    const char* Run()
    {
        std::size_t depth = 0;
        while (*_cursor)
        {
            if (*_cursor != '<')
            {
                ++_cursor;
                continue;
            }
            const char* const open = _cursor++;
            bool going = true;
            switch (*_cursor)
            {
            case '/':
                ++_cursor;
                going = depth > 0 && SkipClosingTag();
                if (going)
                    --depth;
                break;
            case '?':
                ++_cursor;
                going = SkipQuestionMarkup();
                break;
            case '!':
                going = SkipExclamationMarkup();
                break;
            default:
            {
                bool opens = false;
                going = SkipElementTag(opens);
                if (going && opens && ++depth > _limit)
                    return open;
                break;
            }
            }
            if (!going)
                return nullptr;
        }
        return nullptr;
    }

private:
    void SkipSpace()
    {
        while (IsSpace(*_cursor))
            ++_cursor;
    }

    /// Moves behind the next `end`; false when the text ends first.
    bool SkipPast(const char* end)
    {
        const char* found = std::strstr(_cursor, end);
        if (!found)
            return false;
        _cursor = found + std::strlen(end);
        return true;
    }

    // Behind "</": the name (not checked against the open element), spaces, ">".
    bool SkipClosingTag()
    {
        while (IsNameChar(*_cursor))
            ++_cursor;
        SkipSpace();
        if (*_cursor != '>')
            return false;
        ++_cursor;
        return true;
    }

    // Behind "<?": the XML declaration, whose attributes a full parse reads,
    // or a processing instruction; both end at "?>".
    bool SkipQuestionMarkup()
    {
        const bool declaration = _fullParse && (_cursor[0] == 'x' || _cursor[0] == 'X') &&
                                 (_cursor[1] == 'm' || _cursor[1] == 'M') && (_cursor[2] == 'l' || _cursor[2] == 'L') &&
                                 IsSpace(_cursor[3]);
        if (!declaration)
            return SkipPast("?>");
        _cursor += 4;
        SkipSpace();
        if (!SkipAttributes() || _cursor[0] != '?' || _cursor[1] != '>')
            return false;
        _cursor += 2;
        return true;
    }

    // At the "!" of "<!": a comment, CDATA, DOCTYPE, or anything else up to ">".
    bool SkipExclamationMarkup()
    {
        if (_cursor[1] == '-' && _cursor[2] == '-')
        {
            _cursor += 3;
            return SkipPast("-->");
        }
        if (std::strncmp(_cursor + 1, "[CDATA[", 7) == 0)
        {
            _cursor += 8;
            return SkipPast("]]>");
        }
        if (std::strncmp(_cursor + 1, "DOCTYPE", 7) == 0 && IsSpace(_cursor[8]))
        {
            _cursor += 9;
            return SkipDoctype();
        }
        ++_cursor;
        while (*_cursor && *_cursor != '>')
            ++_cursor;
        if (!*_cursor)
            return false;
        ++_cursor;
        return true;
    }

    // Up to ">", past brackets nested in brackets whatever they hold.
    bool SkipDoctype()
    {
        while (*_cursor != '>')
        {
            if (!*_cursor)
                return false;
            if (*_cursor++ != '[')
                continue;
            for (int brackets = 1; brackets > 0; ++_cursor)
            {
                if (*_cursor == '[')
                    ++brackets;
                else if (*_cursor == ']')
                    --brackets;
                else if (!*_cursor)
                    return false;
            }
        }
        ++_cursor;
        return true;
    }

    // Behind "<": the name, attributes, then ">" (`opens`) or "/>".
    bool SkipElementTag(bool& opens)
    {
        const char* const name = _cursor;
        while (IsNameChar(*_cursor))
            ++_cursor;
        if (_cursor == name)
            return false;
        SkipSpace();
        if (!SkipAttributes())
            return false;
        if (*_cursor == '>')
        {
            ++_cursor;
            opens = true;
            return true;
        }
        if (_cursor[0] == '/' && _cursor[1] == '>')
        {
            _cursor += 2;
            return true;
        }
        return false;
    }

    // Name = 'value' or "value", each followed by spaces.
    bool SkipAttributes()
    {
        while (IsAttributeNameChar(*_cursor))
        {
            while (IsAttributeNameChar(*_cursor))
                ++_cursor;
            SkipSpace();
            if (*_cursor != '=')
                return false;
            ++_cursor;
            SkipSpace();
            const char quote = *_cursor;
            if (quote != '\'' && quote != '"')
                return false;
            ++_cursor;
            while (*_cursor && *_cursor != quote)
                ++_cursor;
            if (!*_cursor)
                return false;
            ++_cursor;
            SkipSpace();
        }
        return true;
    }

    const char* _cursor;
    const bool _fullParse;
    const std::size_t _limit;
};
} // namespace

bool LoadXmlFile(const std::string& path, rapidxml::xml_document<>& document, std::string& buffer, bool fullParse)
{
    std::ifstream file(path);
    if (!file.is_open())
        return false;
    std::string line;
    while (std::getline(file, line))
        buffer += line;
    file.close();
    if (buffer.empty())
        return false;

    // rapidxml reads up to the NUL that std::string keeps behind data().
    if (const char* tooDeep = XmlDepthScan(buffer.c_str(), fullParse, MaxXmlNesting).Run())
        throw ParseFailure(path, "nested deeper than " + std::to_string(MaxXmlNesting) + " levels", buffer, tooDeep);

    try
    {
        // rapidxml writes into the text and needs it NUL-terminated; std::string
        // guarantees the terminator behind data().
        if (fullParse)
            document.parse<rapidxml::parse_full>(&buffer[0]);
        else
            document.parse<rapidxml::parse_default>(&buffer[0]);
    }
    catch (const rapidxml::parse_error& e)
    {
        throw ParseFailure(path, e.what(), buffer, e.where<char>());
    }
    return true;
}

} // namespace Tolmera
