#pragma once

#include <rapidxml/rapidxml.hpp>

#include <string>

namespace Tolmera
{

/// Reads the file into `buffer` with its line feeds removed and parses it in
/// place into `document` (rapidxml::parse_full when `fullParse`, else
/// parse_default). The nodes point into `buffer`, so both must live together.
///
/// Returns false when the file cannot be opened or is empty. Throws
/// CException on a parse error, with the error's message and an excerpt of
/// the text at its location.
bool LoadXmlFile(const std::string& path, rapidxml::xml_document<>& document, std::string& buffer, bool fullParse);

} // namespace Tolmera
