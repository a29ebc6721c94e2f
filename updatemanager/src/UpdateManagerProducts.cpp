// Product registration and the product information request.
#include "updatemanager/src/UpdateManager.h"

#include "basictools/CLog.h"
#include "basictools/CTiming.h"
#include "basictools/stlutils.h"
#include "updatemanager/src/ResourceServerInfo.h"
#include "updatemanager/src/transfer/HttpSession.h"

#include <boost/property_tree/ptree.hpp>

#include <iterator>

namespace Tolmera::UpdateManager
{

namespace
{

const char* const Category = LogCategory::UpdateManager;

} // namespace

// Merges the descriptor and fetches its server description if it asks for resources. It then
// computes local data for this product alone, through the one-element range [it, next(it)).
void UpdateManager::AddProduct(const ProductDescriptor& descriptor)
{
    ProcessProductInfo(std::vector<ProductDescriptor>{descriptor});
    const auto it = products.find(descriptor.key);
    if (it != products.end())
        ComputeLocalData(it, std::next(it));
}

void UpdateManager::AddProduct(const ProductKey& key, const std::string& installedVersion,
                               const std::string& installFolder)
{
    AddProduct(ProductDescriptor(key, key.first, installedVersion, installFolder));
}

// Rebuilds the product's descriptor from the scanner when the scanner knows the product, else from
// the stored one, and reprocesses it. Returns false only when neither knows the resolved key; a
// failed server request still returns true.
bool UpdateManager::UpdateProduct(const ProductKey& key)
{
    const ProductKey resolved = ResolveAlias(key);
    std::vector<ProductDescriptor> descriptors;
    if (scanner.HasProduct(resolved))
    {
        descriptors.push_back(scanner.Scan(resolved));
    }
    else
    {
        const ProductEntry* entry = FindProduct(resolved);
        if (!entry)
            return false;
        // The cast copies only the ProductDescriptor part of the stored info.
        descriptors.push_back(static_cast<const ProductDescriptor&>(entry->info));
    }
    ProcessProductInfo(descriptors);
    const auto it = products.find(resolved);
    if (it != products.end())
        ComputeLocalData(it, std::next(it));
    return true;
}

// Merges every descriptor into the product map. It then asks the resources server, once per
// product type, for the latest descriptions of the products whose getResources is set, and adds
// each answer to the matching entry.
void UpdateManager::ProcessProductInfo(const std::vector<ProductDescriptor>& descriptors)
{
    CTiming timing("ProcessProductInfo", 2, true);
    CLog* log = &Logger();
    log->Log(Category, LogLevel::Info, " Getting descriptions for all products");

    // The merge is never undone: a failed request below keeps it.
    for (const ProductDescriptor& descriptor : descriptors)
    {
        // try_emplace creates a default entry for a new key. For an existing key only the
        // descriptor part of its info is overwritten, so the installer record and the rest of the
        // info stay.
        ProductEntry& entry = products.try_emplace(descriptor.key).first->second;
        static_cast<ProductDescriptor&>(entry.info) = descriptor;
    }

    // Example: descriptors (A, app), (B, app) and (C, plugin), all with getResources, give two
    // requests: app for [A, B] and plugin for [C]. They are sent in type order because the map is
    // sorted.
    std::map<std::string, std::vector<std::string>> skusByType;
    for (const ProductDescriptor& descriptor : descriptors)
    {
        if (descriptor.getResources)
            skusByType[descriptor.key.second].push_back(descriptor.key.first);
    }
    // When no descriptor wants resources, no session is opened.
    if (skusByType.empty())
        return;

    HttpSession session;
    for (const auto& [type, skus] : skusByType)
    {
        const std::string url = ResourcesUrl(server, type, skus, platform, "latest");
        boost::property_tree::ptree answer;
        if (session.GetJson(url, answer, requestHeaders))
        {
            // An answer without a resources node iterates over this empty tree and changes
            // nothing.
            const boost::property_tree::ptree none;
            for (const auto& child : answer.get_child("resources", none))
            {
                const boost::property_tree::ptree& description = child.second;
                const std::string sku = description.get<std::string>("product_sku", "");
                const std::string id = description.get<std::string>("product_id", "");
                if (sku.empty() && id.empty())
                    continue;
                // The whole catalogue is searched: an answer may describe a
                // product that this request did not name.
                ProductEntry* entry = FindProduct(ProductKey(id, type));
                if (!entry)
                    entry = FindProduct(ProductKey(sku, type));
                if (!entry)
                {
                    log->Log(Category, LogLevel::Error, "Server gave an unknown sku/product_id: ", "\n", "[LOG] ## ",
                             "sku", " = ", sku, "\n", "[LOG] ## ", "product_id", " = ", id);
                    continue;
                }
                // A description that AddResourceServerInfo rejects is reported and skipped; the
                // others still apply.
                if (!AddResourceServerInfo(entry->info, description))
                    log->Log(Category, LogLevel::Warning, " Could not get product information for ",
                             entry->info.key.first, ": invalid description data");
            }
        }
        else if (session.Result() == HttpSession::ResultCode::ConnectionFailed)
        {
            log->Log(Category, LogLevel::Error, " Could not connect to resources server.");
            // A connection failure ends the requests for the remaining types, while any other
            // failure only skips the current type.
            break;
        }
        else
        {
            log->Log(Category, LogLevel::Error, " Could not get product information for ",
                     stlutils::join(skus.begin(), skus.end(), ";"),
                     ": invalid response (no response or invalid json format");
        }
    }
}

} // namespace Tolmera::UpdateManager
