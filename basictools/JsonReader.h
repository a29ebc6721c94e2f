#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstddef>
#include <istream>
#include <string>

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

/// Whether the JSON text nests arrays and objects at most `limit` levels
/// deep. Brackets inside strings (escapes included) do not count; the text
/// need not be valid JSON.
bool JsonNestingWithin(const std::string& text, std::size_t limit = MaxJsonNesting);

/// Parses the JSON text into `tree`, like boost::property_tree::read_json,
/// after refusing a text nested deeper than MaxJsonNesting or holding more
/// than MaxJsonValues values. Throws
/// boost::property_tree::json_parser::json_parser_error in all these cases
/// ("nested deeper than 64 levels", "more than 100000 values" for the
/// refusals); `tree` is untouched on error. `name` is the file name the error
/// carries.
///
/// Each string and number is given its whole length at once, so reading
/// needs the tree it builds and, for a moment, the key being copied into it:
/// for a text of 16 MiB, under 64 MiB above the text itself.
void ReadJsonText(const std::string& text, boost::property_tree::ptree& tree, const std::string& name = "");

/// Reads the stream to its end and parses it as ReadJsonText() does. A stream
/// that can seek (a file, a string stream) is read twice rather than copied.
void ReadJson(std::istream& in, boost::property_tree::ptree& tree);

/// Reads the file and parses it as ReadJsonText() does; a file that cannot
/// be opened throws json_parser_error("cannot open file"), as read_json does.
void ReadJsonFile(const std::string& path, boost::property_tree::ptree& tree);

} // namespace Tolmera
