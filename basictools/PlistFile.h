#pragma once

#include <rapidxml/rapidxml.hpp>

#include <memory>
#include <string>

namespace Tolmera
{

/// A minimal reader of the string values of an XML property list.
///
/// Usable when `dict` (the first "dict" child of the first top-level "plist"
/// element) was found; every failure to read or parse, a file nested deeper
/// than MaxXmlNesting (xml_tools.h) among them, leaves it null.
class PlistFile
{
public:
    explicit PlistFile(const std::string& path);

    PlistFile(const PlistFile&) = delete;
    PlistFile& operator=(const PlistFile&) = delete;

    /// The node after the "key" element whose text is `key`, or null.
    rapidxml::xml_node<>* FindValueNode(const std::string& key) const;

    /// The text of the value when it is a "string" element, else the default.
    std::string GetString(const std::string& key, const std::string& defaultValue) const;

    bool IsUsable() const { return dict != nullptr; }

    // Parsed in place: the nodes point into `buffer`, so it outlives `document`.
    std::string buffer;
    std::unique_ptr<rapidxml::xml_document<>> document;
    rapidxml::xml_node<>* dict = nullptr;
};

/// The bundle version ("CFBundleVersion", else "CFBundleShortVersionString")
/// normalised to three or four decimal parts, or "" when it has fewer than
/// three convertible parts.
std::string GetBundleVersion(const PlistFile& plist);

} // namespace Tolmera
