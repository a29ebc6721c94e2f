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

/// Whether the JSON text nests arrays and objects at most `limit` levels
/// deep. Brackets inside strings (escapes included) do not count; the text
/// need not be valid JSON.
bool JsonNestingWithin(const std::string& text, std::size_t limit = MaxJsonNesting);

/// Parses the JSON text into `tree`, like boost::property_tree::read_json,
/// after refusing a text nested deeper than MaxJsonNesting. Throws
/// boost::property_tree::json_parser::json_parser_error in both cases;
/// `tree` is untouched on error. `name` is the file name the error carries.
void ReadJsonText(const std::string& text, boost::property_tree::ptree& tree, const std::string& name = "");

/// Reads the whole stream and parses it as ReadJsonText() does.
void ReadJson(std::istream& in, boost::property_tree::ptree& tree);

/// Reads the file and parses it as ReadJsonText() does; a file that cannot
/// be opened throws json_parser_error("cannot open file"), as read_json does.
void ReadJsonFile(const std::string& path, boost::property_tree::ptree& tree);

} // namespace Tolmera
