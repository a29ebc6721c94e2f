/*
 * Parses JSON into a property tree with a recursive-descent Parser that calls a TreeBuilder for
 * each value. The caller passes one length for each string, key or number in text order, and the
 * builder reserves it before the text is written. The builder keeps a stack of layers, one per
 * open array or object plus a Leaf for the node just made, and the top layer decides where the
 * next value goes: a new element, an object member, or the member's key. The tree is built in a
 * private root and swapped into the caller's only after the whole text parsed.
 */
#include "basictools/JsonTreeParser.h"

#include <boost/property_tree/json_parser/error.hpp>
#include <boost/property_tree/ptree.hpp>

#include <iterator>
#include <utility>

namespace Tolmera
{

namespace pt = boost::property_tree;

namespace
{

/// Builds the tree as property_tree's own reader does (the same nodes, keys
/// and data), with two changes that bound its memory: each string and number
/// is given its length from the scan before its first byte, so no buffer
/// doubles while it grows, and a member's key is moved into the tree rather
/// than copied twice.
class TreeBuilder
{
public:
    // Only BeginText() reads the lengths, one per call and in order.
    explicit TreeBuilder(std::vector<std::uint32_t> lengths) : _lengths(std::move(lengths)) {}

    // Literals are stored as their text, in the place NewValue() picks.
    void Null() { NewValue() = "null"; }
    void Boolean(bool b) { NewValue() = b ? "true" : "false"; }

    /// Where the next string or number goes (the member's key where one is
    /// due), with room for its length. It stays valid until the next call.
    std::string& BeginText()
    {
        std::string& value = NewValue();
        const std::size_t length = NextLength();
        // With the exact length reserved, the appends that follow never reallocate; once the
        // lengths run out, 0 reserves nothing and the string grows as usual.
        if (length > value.capacity())
            value.reserve(length);
        return value;
    }

    void BeginArray()
    {
        NewTree();
        // NewTree() pushed a Leaf for the new node; marking it Array makes the values that follow
        // its elements.
        _stack.back().kind = Kind::Array;
    }
    void EndArray() { EndTree(); }
    void BeginObject()
    {
        NewTree();
        _stack.back().kind = Kind::Object;
    }
    void EndObject() { EndTree(); }

    pt::ptree& Output() { return _root; }

private:
    enum class Kind
    {
        Array,
        Object,
        Key, // an object whose member's key is being read
        Leaf
    };
    struct Layer
    {
        Kind kind;
        pt::ptree* tree;
    };

    // Past the end of the list the length is 0.
    std::size_t NextLength() { return _next < _lengths.size() ? _lengths[_next++] : 0; }

    // Finds the place of a new node: the root when the stack is empty, an element appended to an
    // array, or a member under the key just read. A Leaf on top is a finished value and is popped
    // first, so its parent receives the node.
    pt::ptree& NewTree()
    {
        if (_stack.empty())
        {
            // The root is the first node and stays on the stack as a Leaf until something follows
            // it or it is closed.
            _stack.push_back({Kind::Leaf, &_root});
            return _root;
        }
        Layer& top = _stack.back();
        switch (top.kind)
        {
        case Kind::Leaf:
            _stack.pop_back();
            return NewTree();
        case Kind::Array:
            // Array elements get an empty key.
            top.tree->push_back(pt::ptree::value_type(std::string(), pt::ptree()));
            break;
        case Kind::Object: // a key comes first; taken as an empty one
        case Kind::Key:
            // The key is moved into the member and then cleared, and the layer goes back to Object
            // to wait for the next key.
            top.tree->push_back(pt::ptree::value_type(std::move(_key), pt::ptree()));
            _key.clear();
            top.kind = Kind::Object;
            break;
        }
        pt::ptree* child = &top.tree->back().second;
        // The new child is pushed as a Leaf; BeginArray() and BeginObject() turn it into a
        // container layer.
        _stack.push_back({Kind::Leaf, child});
        return *child;
    }

    std::string& NewValue()
    {
        // A scalar at the top level becomes the root's data.
        if (_stack.empty())
            return NewTree().data();
        Layer& top = _stack.back();
        switch (top.kind)
        {
        case Kind::Leaf:
            _stack.pop_back();
            return NewValue();
        // In an Object layer the next text is the member's key: the layer becomes Key and the
        // caller writes into _key. For {"a":1}: "a" lands in _key, then the 1 finds a Key layer
        // and goes to NewTree(), which makes member "a" and returns its data string for "1".
        case Kind::Object:
            top.kind = Kind::Key;
            _key.clear();
            return _key;
        // After a Key or inside an Array, the text is the data of a new node.
        default:
            return NewTree().data();
        }
    }

    // A Leaf on top is the last value of the container being closed and goes first, then the
    // container's own layer; an empty container has no Leaf above it.
    void EndTree()
    {
        if (_stack.back().kind == Kind::Leaf)
            _stack.pop_back();
        _stack.pop_back();
    }

    pt::ptree _root;
    std::string _key;
    std::vector<Layer> _stack;
    // Lengths of the texts in order of appearance, keys included.
    const std::vector<std::uint32_t> _lengths;
    std::size_t _next = 0;
};

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// -1 for any byte that is not a hex digit; ParseHexQuad() fails on it.
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The bytes that follow a UTF-8 lead byte of 0x80 or more; -1 for a byte
// that leads nothing (a trailing byte, or a lead of five bytes or more).
// Overlong forms and encoded surrogates pass, as property_tree lets them.
int TrailingBytes(unsigned char lead)
{
    if (lead < 0xC0)
        return -1;
    if (lead < 0xE0)
        return 1;
    // For example 0xE2 lies in 0xE0..0xEF, so two trailing bytes must follow.
    if (lead < 0xF0)
        return 2;
    if (lead < 0xF8)
        return 3;
    return -1;
}

// Encodes a code point of at most 0x10FFFF as UTF-8; 0xE9 becomes 0xC3 0xA9 (0xC0|0x03, then
// 0x80|0x29).
void AppendUtf8(std::string& text, unsigned codePoint)
{
    // Keeps the low six bits and marks them as a continuation byte.
    const auto trail = [](unsigned bits) { return static_cast<char>(0x80 | (bits & 0x3F)); };
    if (codePoint <= 0x7F)
    {
        text += static_cast<char>(codePoint);
    }
    else if (codePoint <= 0x7FF)
    {
        text += static_cast<char>(0xC0 | (codePoint >> 6));
        text += trail(codePoint);
    }
    else if (codePoint <= 0xFFFF)
    {
        text += static_cast<char>(0xE0 | (codePoint >> 12));
        text += trail(codePoint >> 6);
        text += trail(codePoint);
    }
    else
    {
        text += static_cast<char>(0xF0 | (codePoint >> 18));
        text += trail(codePoint >> 12);
        text += trail(codePoint >> 6);
        text += trail(codePoint);
    }
}

/// A recursive descent over the text, which the scan has bounded in depth.
/// Its checks, their order and their messages are those of property_tree's
/// reader, so that a text fails with the same error; lines are counted by
/// the line feeds between tokens, as there.
template <typename Iterator>
class Parser
{
public:
    Parser(Iterator first, Iterator last, TreeBuilder& builder, const std::string& name)
        : _cur(first), _end(last), _builder(builder), _name(name)
    {
    }

    void Parse()
    {
        // A first byte 0xEF is taken for a byte-order mark: three bytes are
        // skipped, whatever the next two are.
        if (!Done() && static_cast<unsigned char>(*_cur) == 0xEF)
            for (int i = 0; i < 3 && !Done(); ++i)
                ++_cur;
        ParseValue();
        // Only whitespace may follow the single top-level value.
        SkipSpace();
        if (!Done())
            Fail("garbage after data");
    }

private:
    bool Done() const { return _cur == _end; }
    bool At(char c) const { return !Done() && *_cur == c; }
    bool AtDigit() const { return !Done() && IsDigit(*_cur); }

    bool Have(char c)
    {
        if (!At(c))
            return false;
        ++_cur;
        return true;
    }

    void Expect(char c, const char* message)
    {
        if (!Have(c))
            Fail(message);
    }

    [[noreturn]] void Fail(const char* message) const
    {
        // The line starts at 1 and grows only with line feeds skipped between tokens; a string
        // cannot hold a raw line feed.
        throw pt::json_parser::json_parser_error(message, _name, _line);
    }

    void SkipSpace()
    {
        for (; !Done(); ++_cur)
        {
            const char c = *_cur;
            // A carriage return is whitespace but does not advance the line.
            if (c == '\n')
                ++_line;
            else if (c != ' ' && c != '\t' && c != '\r')
                return;
        }
    }

    void ParseValue()
    {
        SkipSpace();
        if (Done())
            Fail("expected value");
        // The first byte picks the value; anything unmatched goes to ParseNumber(), which reports
        // "expected value" for a byte that cannot start a number.
        switch (*_cur)
        {
        case '{':
            ParseObject();
            return;
        case '[':
            ParseArray();
            return;
        case '"':
            ParseString();
            return;
        case 't':
            ParseWord("true", "expected 'true'");
            _builder.Boolean(true);
            return;
        case 'f':
            ParseWord("false", "expected 'false'");
            _builder.Boolean(false);
            return;
        case 'n':
            ParseWord("null", "expected 'null'");
            _builder.Null();
            return;
        default:
            ParseNumber();
            return;
        }
    }

    // Each byte is checked in turn, so "trap" or a text ending in "tru" fails with the word's
    // message at the first mismatch.
    void ParseWord(const char* word, const char* message)
    {
        for (const char* c = word; *c; ++c)
            Expect(*c, message);
    }

    void Take(std::string& text)
    {
        text += *_cur;
        ++_cur;
    }

    void TakeDigits(std::string& text)
    {
        while (AtDigit())
            Take(text);
    }

    void ParseNumber()
    {
        if (!At('-') && !AtDigit())
            Fail("expected value");
        // The node is made before the first byte is taken, and the text is copied as written,
        // never converted: -0.5e3 is stored as "-0.5e3".
        std::string& number = _builder.BeginText();
        if (At('-'))
            Take(number);
        // A leading 0 is taken alone; in 012 the number ends after the 0 and the 1 then fails the
        // caller's next check.
        if (At('0'))
        {
            Take(number);
        }
        else if (AtDigit())
        {
            Take(number);
            TakeDigits(number);
        }
        else
        {
            // A lone '-' fails here.
            Fail("expected digits after -");
        }
        if (At('.'))
        {
            Take(number);
            if (!AtDigit())
                Fail("need at least one digit after '.'");
            TakeDigits(number);
        }
        if (At('e') || At('E'))
        {
            Take(number);
            if (At('+') || At('-'))
                Take(number);
            if (!AtDigit())
                Fail("need at least one digit in exponent");
            TakeDigits(number);
        }
    }

    void ParseString()
    {
        ++_cur; // the opening quote
        // The opening quote is already consumed; where a key is due, the builder hands back its
        // key string.
        std::string& text = _builder.BeginText();
        for (;;)
        {
            if (Done())
                Fail("unterminated string");
            const char c = *_cur;
            if (c == '"')
                break;
            if (c == '\\')
            {
                ++_cur;
                ParseEscape(text);
            }
            else
            {
                TakeCodePoint(text);
            }
        }
        ++_cur;
    }

    // One code point as it stands in the text: checked, not decoded.
    void TakeCodePoint(std::string& text)
    {
        const auto lead = static_cast<unsigned char>(*_cur);
        ++_cur;
        // Raw control bytes below 0x20 are refused inside a string; they must be escaped.
        if (lead < 0x20)
            Fail("invalid code sequence");
        text += static_cast<char>(lead);
        if (lead <= 0x7F)
            return;
        const int trailing = TrailingBytes(lead);
        if (trailing < 0)
            Fail("invalid code sequence");
        for (int i = 0; i < trailing; ++i)
        {
            // Each trailing byte must have the form 10xxxxxx; a sequence cut short by the end of
            // the text fails too.
            if (Done() || (static_cast<unsigned char>(*_cur) & 0xC0) != 0x80)
                Fail("invalid code sequence");
            Take(text);
        }
    }

    void ParseEscape(std::string& text)
    {
        if (Done())
            Fail("invalid escape sequence");
        const char c = *_cur;
        ++_cur;
        switch (c)
        {
        case '"':
        case '\\':
        case '/':
            text += c;
            return;
        case 'b':
            text += '\b';
            return;
        case 'f':
            text += '\f';
            return;
        case 'n':
            text += '\n';
            return;
        case 'r':
            text += '\r';
            return;
        case 't':
            text += '\t';
            return;
        case 'u':
            ParseCodePointReference(text);
            return;
        default:
            Fail("invalid escape sequence");
        }
    }

    unsigned ParseHexQuad()
    {
        unsigned codePoint = 0;
        for (int i = 0; i < 4; ++i)
        {
            // Reaching the end in the middle of the four digits counts as a bad hex digit.
            const int value = Done() ? -1 : HexValue(*_cur);
            if (value < 0)
                Fail("invalid escape sequence");
            codePoint = codePoint * 16 + static_cast<unsigned>(value);
            ++_cur;
        }
        return codePoint;
    }

    void ParseCodePointReference(std::string& text)
    {
        // The mask keeps the top six bits: high surrogates are 0xD800..0xDBFF, low ones
        // 0xDC00..0xDFFF.
        const auto isHigh = [](unsigned u) { return (u & 0xFC00) == 0xD800; };
        const auto isLow = [](unsigned u) { return (u & 0xFC00) == 0xDC00; };
        unsigned codePoint = ParseHexQuad();
        if (isLow(codePoint))
            Fail("invalid codepoint, stray low surrogate");
        if (isHigh(codePoint))
        {
            Expect('\\', "invalid codepoint, stray high surrogate");
            Expect('u', "expected codepoint reference after high surrogate");
            const unsigned low = ParseHexQuad();
            if (!isLow(low))
                Fail("expected low surrogate after high surrogate");
            codePoint = 0x10000 + (((codePoint & 0x3FF) << 10) | (low & 0x3FF));
        }
        AppendUtf8(text, codePoint);
    }

    void ParseArray()
    {
        ++_cur; // '['
        _builder.BeginArray();
        SkipSpace();
        if (Have(']'))
        {
            _builder.EndArray();
            return;
        }
        // A trailing comma fails: the value after it finds ']' and reports "expected value".
        do
        {
            ParseValue();
            SkipSpace();
        } while (Have(','));
        Expect(']', "expected ']' or ','");
        _builder.EndArray();
    }

    void ParseObject()
    {
        ++_cur; // '{'
        _builder.BeginObject();
        SkipSpace();
        if (Have('}'))
        {
            _builder.EndObject();
            return;
        }
        do
        {
            SkipSpace();
            // After a trailing comma in an object the '}' is no key, so "expected key string" is
            // reported.
            if (!At('"'))
                Fail("expected key string");
            // The key goes through ParseString() like any string; the builder's Object layer
            // routes it to the key.
            ParseString();
            SkipSpace();
            Expect(':', "expected ':'");
            ParseValue();
            SkipSpace();
        } while (Have(','));
        Expect('}', "expected '}' or ','");
        _builder.EndObject();
    }

    Iterator _cur;
    const Iterator _end;
    TreeBuilder& _builder;
    const std::string& _name;
    unsigned long _line = 1;
};

template <typename Iterator>
void Parse(Iterator first, Iterator last, std::vector<std::uint32_t> lengths, pt::ptree& tree, const std::string& name)
{
    TreeBuilder builder(std::move(lengths));
    Parser<Iterator>(first, last, builder, name).Parse();
    // The built root is swapped into the caller's tree, and the old contents are destroyed with
    // the builder; an exception before this line leaves `tree` as it was.
    tree.swap(builder.Output());
}

} // namespace

void ParseJsonTree(const char* first, const char* last, std::vector<std::uint32_t> lengths, pt::ptree& tree,
                   const std::string& name)
{
    // The text is parsed in place between first and last.
    Parse(first, last, std::move(lengths), tree, name);
}

void ParseJsonTree(std::istream& in, std::vector<std::uint32_t> lengths, pt::ptree& tree, const std::string& name)
{
    // istreambuf_iterator is single-pass; the parser only moves forward, so the stream is parsed
    // as it is read, without a copy.
    Parse(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), std::move(lengths), tree, name);
}

} // namespace Tolmera
