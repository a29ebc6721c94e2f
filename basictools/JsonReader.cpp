/*
 * Reads JSON into a property tree only after a JsonLimitScan pass has shown the text within the
 * nesting and value limits. The scan is a byte-at-a-time state machine that tracks strings,
 * escapes, bare words and a stack of open containers, counting each value as it starts; it may be
 * fed in pieces and stops looking once refused. A text is scanned and then handed to read_json
 * through a stream buffer over the same bytes; a seekable stream is scanned in 64 KiB pieces,
 * rewound and parsed, and an unseekable one is first read whole into a string.
 */
#include "basictools/JsonReader.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <fstream>
#include <iterator>
#include <limits>
#include <streambuf>

namespace Tolmera
{

namespace pt = boost::property_tree;

JsonLimitScan::JsonLimitScan(std::size_t nestingLimit, std::size_t valueLimit)
    : _nestingLimit(nestingLimit), _valueLimit(valueLimit)
{
}

bool JsonLimitScan::Feed(const char* data, std::size_t size)
{
    // The loop stops at the byte that passed a limit, so the rest of this piece and every later
    // piece go unscanned.
    for (std::size_t i = 0; i < size && _refusal == Refusal::None; ++i)
        Scan(data[i]);
    return _refusal == Refusal::None;
}

void JsonLimitScan::ThrowIfRefused(const std::string& name) const
{
    switch (_refusal)
    {
    case Refusal::None:
        return;
    case Refusal::Nesting:
        throw pt::json_parser::json_parser_error("nested deeper than " + std::to_string(_nestingLimit) + " levels",
                                                 name, 0);
    case Refusal::Values:
        throw pt::json_parser::json_parser_error("more than " + std::to_string(_valueLimit) + " values", name, 0);
    }
}

void JsonLimitScan::Scan(char c)
{
    if (_skip > 0)
    {
        --_skip;
        return;
    }
    // The reader takes a first byte 0xEF for a byte-order mark and skips
    // three bytes, whatever the next two are.
    if (_atStart)
    {
        _atStart = false;
        if (static_cast<unsigned char>(c) == 0xEF)
        {
            _skip = 2;
            return;
        }
    }
    // Inside a string only an unescaped quote matters: in "a\\" the first backslash escapes the
    // second, so the quote after them closes the string.
    if (_inString)
    {
        if (_escaped)
            _escaped = false;
        else if (c == '\\')
            _escaped = true;
        else if (c == '"')
            _inString = false;
        return;
    }
    // A bare word ends at the first delimiter, which then falls through and is handled below as
    // itself; any other byte belongs to the word.
    if (_inBare)
    {
        switch (c)
        {
        case ' ':
        case '\t':
        case '\n':
        case '\r':
        case '"':
        case '[':
        case ']':
        case '{':
        case '}':
        case ',':
        case ':':
            _inBare = false;
            break;
        default:
            return;
        }
    }
    switch (c)
    {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
        break;
    case '"':
        _inString = true;
        // Only a string in key position goes uncounted; a string after ':' or inside an array
        // counts as a value.
        if (!_keyNext)
            CountValue();
        _keyNext = false;
        break;
    case '[':
    case '{':
        CountValue();
        // The check comes before the push, so with a limit of 64 the 64th level opens and the 65th
        // is refused; the container was already counted.
        if (_open.size() >= _nestingLimit)
            _refusal = Refusal::Nesting;
        _open.push_back(c == '{');
        _keyNext = c == '{';
        break;
    case ']':
    case '}':
        // A closing bracket with nothing open is ignored; whether the text is valid is left to the
        // reader.
        if (!_open.empty())
            _open.pop_back();
        _keyNext = false;
        break;
    case ',':
        // Within an object, a key follows.
        _keyNext = !_open.empty() && _open.back();
        break;
    case ':':
        _keyNext = false;
        break;
    default:
        // A number or true, false, null: one value up to the next delimiter.
        _inBare = true;
        _keyNext = false;
        CountValue();
        break;
    }
}

void JsonLimitScan::CountValue()
{
    // Refused once the count passes the limit: the 100,000th value is accepted, the 100,001st is
    // not.
    if (++_values > _valueLimit)
        _refusal = Refusal::Values;
}

namespace
{

/// A stream buffer that hands out bytes where they lie, so that the reader
/// reads a text without a copy of it.
class TextBuffer : public std::streambuf
{
public:
    TextBuffer(const char* data, std::size_t size)
    {
        // The get area is only read; streambuf takes it as char* all the same.
        char* first = const_cast<char*>(data);
        setg(first, first, first + size);
    }
};

void Parse(std::istream& in, pt::ptree& tree, const std::string& name)
{
    try
    {
        pt::read_json(in, tree);
    }
    catch (const pt::json_parser::json_parser_error& e)
    {
        // An error without a name is rethrown as it is; otherwise a copy keeps the reader's
        // message and line and carries the name.
        if (name.empty())
            throw;
        throw pt::json_parser::json_parser_error(e.message(), name, e.line());
    }
}

void ReadJsonStream(std::istream& in, pt::ptree& tree, const std::string& name)
{
    // A stream that cannot report its position is taken as one that cannot seek back either, so it
    // is read whole into a string and parsed as text.
    const std::istream::pos_type start = in.tellg();
    if (start == std::istream::pos_type(-1))
    {
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        ReadJsonText(text, tree, name);
        return;
    }
    JsonLimitScan scan;
    std::string piece(64 * 1024, '\0');
    // read() fails on the last short piece, yet gcount() still holds its bytes, so the loop runs
    // once more for them and ends when a read yields nothing.
    while (in.read(&piece[0], static_cast<std::streamsize>(piece.size())) || in.gcount() > 0)
    {
        if (!scan.Feed(piece.data(), static_cast<std::size_t>(in.gcount())))
            break;
    }
    scan.ThrowIfRefused(name);
    // Reaching the end set eofbit and failbit; seekg() would fail while failbit is set.
    in.clear();
    in.seekg(start);
    Parse(in, tree, name);
}

} // namespace

bool JsonNestingWithin(const std::string& text, std::size_t limit)
{
    // Only nesting is checked: the value limit is set to the largest size_t.
    JsonLimitScan scan(limit, std::numeric_limits<std::size_t>::max());
    return scan.Feed(text.data(), text.size());
}

void ReadJsonText(const std::string& text, pt::ptree& tree, const std::string& name)
{
    JsonLimitScan scan;
    // Feed()'s result is not needed, since ThrowIfRefused() reads the same state.
    scan.Feed(text.data(), text.size());
    scan.ThrowIfRefused(name);
    TextBuffer buffer(text.data(), text.size());
    std::istream in(&buffer);
    Parse(in, tree, name);
}

void ReadJson(std::istream& in, pt::ptree& tree)
{
    ReadJsonStream(in, tree, "");
}

void ReadJsonFile(const std::string& path, pt::ptree& tree)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw pt::json_parser::json_parser_error("cannot open file", path, 0);
    ReadJsonStream(in, tree, path);
}

} // namespace Tolmera
