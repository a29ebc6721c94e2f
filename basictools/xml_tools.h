#pragma once

#include <rapidxml/rapidxml.hpp>

#include <cstddef>
#include <string>

namespace Tolmera
{

/// Deepest nesting of elements that LoadXmlFile() accepts. rapidxml recurses
/// once per level, so a file of a few hundred kilobytes of "<a>" would
/// otherwise exhaust the stack; the files read (property lists of bundles
/// that need not be ours among them) need far fewer levels.
constexpr std::size_t MaxXmlNesting = 256;

/// Reads the file into `buffer` with its line feeds removed and parses it in
/// place into `document` (rapidxml::parse_full when `fullParse`, else
/// parse_default). The nodes point into `buffer`, so both must live together.
///
/// Returns false when the file cannot be opened or is empty. Throws
/// CException on a parse error, with the error's message and an excerpt of
/// the text at its location; a text whose elements nest deeper than
/// MaxXmlNesting is refused so before it is parsed, with the message "nested
/// deeper than 256 levels" and the excerpt at the element one level too deep.
bool LoadXmlFile(const std::string& path, rapidxml::xml_document<>& document, std::string& buffer, bool fullParse);

} // namespace Tolmera
