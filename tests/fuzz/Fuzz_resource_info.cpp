// Feeds JSON text, as the resources server might answer, through the JSON
// reader, the product description reader and the OS check.
#include "basictools/JsonReader.h"
#include "tests/fuzz/FuzzSupport.h"
#include "updatemanager/src/OsSupport.h"
#include "updatemanager/src/ResourceServerInfo.h"

#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <cstdint>
#include <sstream>

using namespace Tolmera::UpdateManager;

namespace
{
void Describe(ProductInfo info, const boost::property_tree::ptree& entry)
{
    AddResourceServerInfo(info, entry, FuzzSupport::Scratch().path + "/");
    IsOsSupported(info);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    boost::property_tree::ptree answer;
    try
    {
        Tolmera::ReadJson(in, answer);
    }
    catch (const boost::property_tree::ptree_error&)
    {
        return 0;
    }

    ProductInfo base;
    base.key = ProductKey("A", ResourceTypeSoft);
    // The scanner's properties of the product, which hold the 64-bit flags.
    if (const auto properties = answer.get_child_optional("properties"))
        base.properties = *properties;
    base.name = answer.get<std::string>("record_name", "");

    const auto resources = answer.get_child_optional("resources");
    if (!resources)
        return 0;
    for (const auto& entry : *resources)
    {
        Describe(base, entry.second);
        // Once more as the product the entry names, to get past the match.
        if (const auto sku = entry.second.get_optional<std::string>("product_sku"))
        {
            ProductInfo named = base;
            named.key.first = *sku;
            Describe(named, entry.second);
        }
    }
    ResourcesUrl("https://h/", ResourceTypeSoft, {base.key.first, answer.get<std::string>("resources", "")}, "mac",
                 "latest");
    return 0;
}
