/*
 * Loads an XML file, finds the dict of a property list once, and then answers key lookups by
 * walking that dict's "key" elements; GetBundleVersion builds on GetString to normalise a version.
 * Any load failure or exception leaves dict null, after which every lookup returns null or the
 * default.
 */
#include "basictools/PlistFile.h"

#include "basictools/stlutils.h"
#include "basictools/xml_tools.h"

#include <cstring>
#include <vector>

namespace Tolmera
{

namespace
{
bool NameIs(const rapidxml::xml_base<>* node, const char* name)
{
    // Names are compared by length and bytes, so no terminator after the node's name is relied on.
    const std::size_t n = std::strlen(name);
    return node->name_size() == n && std::memcmp(node->name(), name, n) == 0;
}

bool ToNumber(const std::string& text, unsigned long& value)
{
    try
    {
        // Only a leading number is read: "3b" gives 3; text without digits or an overflowing value
        // throws and yields false.
        value = std::stoul(text, nullptr, 10);
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}
} // namespace

PlistFile::PlistFile(const std::string& path) : document(std::make_unique<rapidxml::xml_document<>>())
{
    try
    {
        if (!LoadXmlFile(path, *document, buffer, false))
            return;
    }
    catch (const std::exception&)
    {
        return;
    }
    for (auto* node = document->first_node(); node; node = node->next_sibling())
    {
        if (!NameIs(node, "plist"))
            continue;
        for (auto* child = node->first_node(); child; child = child->next_sibling())
        {
            if (NameIs(child, "dict"))
            {
                dict = child;
                break;
            }
        }
        // Only the first "plist" element is examined, even when it has no "dict".
        break;
    }
}

rapidxml::xml_node<>* PlistFile::FindValueNode(const std::string& key) const
{
    if (!dict)
        return nullptr;
    for (auto* node = dict->first_node("key"); node; node = node->next_sibling("key"))
    {
        if (node->value_size() == key.size() && std::memcmp(node->value(), key.data(), key.size()) == 0)
            return node->next_sibling();
    }
    return nullptr;
}

std::string PlistFile::GetString(const std::string& key, const std::string& defaultValue) const
{
    const rapidxml::xml_node<>* node = FindValueNode(key);
    if (node && NameIs(node, "string"))
        return std::string(node->value(), node->value_size());
    return defaultValue;
}

std::string GetBundleVersion(const PlistFile& plist)
{
    std::string v = plist.GetString("CFBundleVersion", "");
    if (v.empty())
        v = plist.GetString("CFBundleShortVersionString", "");

    std::vector<std::string> parts;
    // Splitting on the character "." drops empty parts: "1..2.3" yields 1, 2, 3.
    stlutils::split(v, parts, ".", false);
    if (parts.size() < 3)
        return std::string();

    std::string result;
    for (std::size_t i = 0; i < 3; ++i)
    {
        unsigned long n = 0;
        if (!ToNumber(parts[i], n))
            return std::string();
        // Rebuilding from the numbers drops leading zeros: "01.2.03" gives "1.2.3"; a fifth part
        // and beyond are ignored.
        result += (i ? "." : "") + std::to_string(n);
    }
    unsigned long fourth = 0;
    if (parts.size() >= 4 && ToNumber(parts[3], fourth))
        result += "." + std::to_string(fourth);
    return result;
}

} // namespace Tolmera
