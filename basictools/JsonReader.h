#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstddef>
#include <istream>
#include <string>
#include <vector>

namespace Tolmera
{

/// Deepest nesting of arrays and objects that ReadJson() accepts. The
/// property-tree reader recurses once per level, so a text of a few hundred
/// kilobytes of "[" would otherwise exhaust the stack.
constexpr std::size_t MaxJsonNesting = 64;

/// Most values that ReadJson() accepts in one text. A value is what becomes a
/// node of the tree: every string, number, true, false and null, and every
/// array and object, the outermost one included. An object member's key is
/// part of its member and is no value of its own: {"a":1} holds two values.
/// A node costs about 300 bytes however small its value, so a text of a few
/// megabytes of "0," would otherwise take gigabytes; 100,000 nodes stay near
/// 30 MiB.
constexpr std::size_t MaxJsonValues = 100000;

/// Watches a JSON text for the nesting and value limits, in as many pieces
/// as it arrives, so that a text can be refused as soon as it passes one:
/// a reader of a network answer need not wait for the rest.
///
/// It does not validate. Up to the first fault of a text, the text is the
/// valid start of a JSON text and the figures are exactly what the reader
/// would build; what comes after a fault only adds to them.
class JsonLimitScan
{
public:
    explicit JsonLimitScan(std::size_t nestingLimit = MaxJsonNesting, std::size_t valueLimit = MaxJsonValues);

    /// Scans the next piece of the text; false once a limit is passed, after
    /// which nothing more is looked at.
    bool Feed(const char* data, std::size_t size);

    /// Whether a limit was passed.
    bool Refused() const { return _refusal != Refusal::None; }

    /// When a limit was passed, throws the error that names it,
    /// boost::property_tree::json_parser::json_parser_error("nested deeper
    /// than 64 levels" or "more than 100000 values", `name`, line 0).
    void ThrowIfRefused(const std::string& name = "") const;

private:
    enum class Refusal
    {
        None,
        Nesting,
        Values
    };

    void Scan(char c);
    void CountValue();

    std::size_t _nestingLimit;
    std::size_t _valueLimit;
    Refusal _refusal = Refusal::None;
    std::size_t _values = 0;
    std::vector<bool> _open; // one per open array (false) or object (true)
    bool _keyNext = false;   // a string here is a member's key
    bool _atStart = true;
    int _skip = 0;
    bool _inString = false;
    bool _escaped = false;
    bool _inBare = false;
};

/// Whether the JSON text nests arrays and objects at most `limit` levels
/// deep. Brackets inside strings (escapes included) do not count; the text
/// need not be valid JSON.
bool JsonNestingWithin(const std::string& text, std::size_t limit = MaxJsonNesting);

/// Parses the JSON text into `tree` with boost::property_tree::read_json,
/// after refusing a text nested deeper than MaxJsonNesting or holding more
/// than MaxJsonValues values (JsonLimitScan). Throws
/// boost::property_tree::json_parser::json_parser_error in all these cases
/// ("nested deeper than 64 levels", "more than 100000 values" for the
/// refusals); `tree` is untouched on error. `name` is the file name the error
/// carries.
///
/// The reader reads the text where it lies, without a copy; what it needs
/// beyond the text is the tree it builds and the value it is reading.
void ReadJsonText(const std::string& text, boost::property_tree::ptree& tree, const std::string& name = "");

/// Reads the stream to its end and parses it as ReadJsonText() does. A stream
/// that can seek (a file, a string stream) is read twice rather than copied.
void ReadJson(std::istream& in, boost::property_tree::ptree& tree);

/// Reads the file and parses it as ReadJsonText() does; a file that cannot
/// be opened throws json_parser_error("cannot open file"), as read_json does.
void ReadJsonFile(const std::string& path, boost::property_tree::ptree& tree);

} // namespace Tolmera
