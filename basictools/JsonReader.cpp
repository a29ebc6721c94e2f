#include "basictools/JsonReader.h"

#include "basictools/JsonTreeParser.h"

#include <boost/property_tree/json_parser/error.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

namespace Tolmera
{

namespace pt = boost::property_tree;

namespace
{

/// One pass over a JSON text, in as many pieces as it arrives, that sees what
/// the parser will build from it: how deep it nests, how many values it holds
/// and how many bytes each string (keys included) and number takes in the
/// text, which is never less than what the parser makes of it.
///
/// It does not validate. The parser stops at the first fault, and up to there
/// the text is the valid start of a JSON text, where the scan's figures are
/// exact; what it sees behind a fault only adds to them.
class JsonScan
{
public:
    enum class Refusal
    {
        None,
        Nesting,
        Values
    };

    /// `keepLengths` records the lengths, which only the reading needs.
    JsonScan(std::size_t nestingLimit, std::size_t valueLimit, bool keepLengths)
        : _nestingLimit(nestingLimit), _valueLimit(valueLimit), _keepLengths(keepLengths)
    {
    }

    /// Scans the next piece; false once a limit is passed, when the rest
    /// need not be scanned.
    bool Feed(const char* data, std::size_t size)
    {
        for (std::size_t i = 0; i < size && _refusal == Refusal::None; ++i)
            Scan(data[i]);
        return _refusal == Refusal::None;
    }

    /// Ends the text: a string or number open at its end gets a length too,
    /// as the parser reads into it before it finds the text cut.
    void Finish()
    {
        if (_inString || (_inBare && _bareIsNumber))
            KeepLength();
        _inString = _inBare = false;
    }

    Refusal GetRefusal() const { return _refusal; }

    std::vector<std::uint32_t> TakeLengths() { return std::move(_lengths); }

private:
    void Scan(char c)
    {
        if (_skip > 0)
        {
            --_skip;
            return;
        }
        // The parser takes a first byte 0xEF for a byte-order mark and skips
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
        if (_inString)
        {
            if (_escaped)
                _escaped = false;
            else if (c == '\\')
                _escaped = true;
            else if (c == '"')
            {
                _inString = false;
                KeepLength();
                return;
            }
            ++_length;
            return;
        }
        if (_inBare)
        {
            if (!IsDelimiter(c))
            {
                ++_length;
                return;
            }
            _inBare = false;
            if (_bareIsNumber)
                KeepLength();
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
            _length = 0;
            if (!_keyNext)
                CountValue();
            _keyNext = false;
            break;
        case '[':
        case '{':
            CountValue();
            if (_open.size() >= _nestingLimit)
                _refusal = Refusal::Nesting;
            _open.push_back(c == '{');
            _keyNext = c == '{';
            break;
        case ']':
        case '}':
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
            // A number or true, false, null: a run up to the next delimiter.
            _inBare = true;
            _bareIsNumber = c == '-' || (c >= '0' && c <= '9');
            _length = 1;
            _keyNext = false;
            CountValue();
            break;
        }
    }

    static bool IsDelimiter(char c)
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
            return true;
        default:
            return false;
        }
    }

    void CountValue()
    {
        if (++_values > _valueLimit)
            _refusal = Refusal::Values;
    }

    void KeepLength()
    {
        // A valid start holds no more keys than values, so past twice the
        // limit the parser has stopped already.
        if (!_keepLengths || _lengths.size() > 2 * _valueLimit)
            return;
        _lengths.push_back(
            static_cast<std::uint32_t>(std::min<std::uint64_t>(_length, std::numeric_limits<std::uint32_t>::max())));
    }

    const std::size_t _nestingLimit;
    const std::size_t _valueLimit;
    const bool _keepLengths;
    Refusal _refusal = Refusal::None;
    std::size_t _values = 0;
    std::vector<bool> _open; // one per open array (false) or object (true)
    bool _keyNext = false;   // a string here is a member's key
    bool _atStart = true;
    int _skip = 0;
    bool _inString = false;
    bool _escaped = false;
    bool _inBare = false;
    bool _bareIsNumber = false;
    std::uint64_t _length = 0;
    std::vector<std::uint32_t> _lengths;
};

void Refuse(const JsonScan& scan, const std::string& name)
{
    switch (scan.GetRefusal())
    {
    case JsonScan::Refusal::None:
        return;
    case JsonScan::Refusal::Nesting:
        throw pt::json_parser::json_parser_error("nested deeper than " + std::to_string(MaxJsonNesting) + " levels",
                                                 name, 0);
    case JsonScan::Refusal::Values:
        throw pt::json_parser::json_parser_error("more than " + std::to_string(MaxJsonValues) + " values", name, 0);
    }
}

void ReadJsonStream(std::istream& in, pt::ptree& tree, const std::string& name)
{
    const std::istream::pos_type start = in.tellg();
    if (start == std::istream::pos_type(-1))
    {
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        ReadJsonText(text, tree, name);
        return;
    }
    JsonScan scan(MaxJsonNesting, MaxJsonValues, true);
    std::vector<char> piece(64 * 1024);
    while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0)
    {
        if (!scan.Feed(piece.data(), static_cast<std::size_t>(in.gcount())))
            break;
    }
    scan.Finish();
    Refuse(scan, name);
    in.clear();
    in.seekg(start);
    ParseJsonTree(in, scan.TakeLengths(), tree, name);
}

} // namespace

bool JsonNestingWithin(const std::string& text, std::size_t limit)
{
    JsonScan scan(limit, std::numeric_limits<std::size_t>::max(), false);
    return scan.Feed(text.data(), text.size());
}

void ReadJsonText(const std::string& text, pt::ptree& tree, const std::string& name)
{
    JsonScan scan(MaxJsonNesting, MaxJsonValues, true);
    scan.Feed(text.data(), text.size());
    scan.Finish();
    Refuse(scan, name);
    ParseJsonTree(text.data(), text.data() + text.size(), scan.TakeLengths(), tree, name);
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
