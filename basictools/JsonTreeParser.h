#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace Tolmera
{

/// The parser behind ReadJsonText() and ReadJson(), which check the limits
/// first; use those.
///
/// It accepts what property_tree's own JSON reader accepts and builds the
/// same tree (the same nodes, keys and data), and refuses the same texts
/// with the same json_parser_error (message, `name`, line). `lengths` are
/// the bytes each string (keys included) and number takes in the text, in
/// their order, as a scan of the text found them: each is reserved before
/// its first byte, so no buffer doubles while it grows. A length that is
/// missing or short only costs that reserve. `tree` is replaced when the
/// whole text is read and untouched on error.
void ParseJsonTree(const char* first, const char* last, std::vector<std::uint32_t> lengths,
                   boost::property_tree::ptree& tree, const std::string& name);

/// The same for the rest of a stream, read once, byte by byte.
void ParseJsonTree(std::istream& in, std::vector<std::uint32_t> lengths, boost::property_tree::ptree& tree,
                   const std::string& name);

} // namespace Tolmera
