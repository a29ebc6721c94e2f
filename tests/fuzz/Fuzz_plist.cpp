// Feeds arbitrary bytes, as a bundle's Info.plist that need not be ours,
// through the property-list reader and the XML loader in both of its modes.
// A document that loads never nests deeper than the limit.
#include "basictools/CException.h"
#include "basictools/PlistFile.h"
#include "basictools/xml_tools.h"
#include "tests/fuzz/FuzzSupport.h"

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <utility>
#include <vector>

namespace
{
std::size_t ElementDepth(const rapidxml::xml_node<>& document)
{
    std::size_t deepest = 0;
    std::vector<std::pair<const rapidxml::xml_node<>*, std::size_t>> open{{&document, 0}};
    while (!open.empty())
    {
        const auto [node, depth] = open.back();
        open.pop_back();
        deepest = std::max(deepest, depth);
        for (const auto* child = node->first_node(); child; child = child->next_sibling())
            if (child->type() == rapidxml::node_element)
                open.emplace_back(child, depth + 1);
    }
    return deepest;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string path = FuzzSupport::Scratch().path + "/Info.plist";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const Tolmera::PlistFile plist(path);
    Tolmera::GetBundleVersion(plist);
    plist.GetString("CFBundleIdentifier", "");

    for (const bool fullParse : {false, true})
    {
        rapidxml::xml_document<> document;
        std::string buffer;
        try
        {
            if (Tolmera::LoadXmlFile(path, document, buffer, fullParse) &&
                ElementDepth(document) > Tolmera::MaxXmlNesting)
                __builtin_trap();
        }
        catch (const Tolmera::CException&)
        {
            // A parse error or a refused nesting.
        }
    }
    return 0;
}
