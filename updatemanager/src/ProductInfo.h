#pragma once

#include "updatemanager/src/ProductDescriptor.h"

#include <cstdint>
#include <string>

namespace Tolmera::UpdateManager
{

/// A product's local descriptor plus what the resources server says of it.
struct ProductInfo : ProductDescriptor
{
    ProductInfo() : ProductDescriptor(ProductKey(), "", "", "") {}
    explicit ProductInfo(const ProductDescriptor& descriptor) : ProductDescriptor(descriptor) {}

    std::string latestVersion;          ///< "version"
    std::string permalink;              ///< "permalink": the installer's URL
    std::string productPage;            ///< "links.product_page.href", else "resources_site_link"
    std::string releaseNotesUrl;        ///< "file://" URL of the written release notes, or ""
    std::string platformMinVersion;     ///< "platform_min_version"
    std::string platformMaxVersion;     ///< "platform_max_version"
    std::string platformDisplayVersion; ///< "platform_display_version" (+ " 64 bit")
    bool only64Bit = false;
    std::string productResourcesLink; ///< "links.product_resources.href"
    std::string faqLink;              ///< "links.faq_page.href"
    std::uint64_t size = 0;           ///< installer size in bytes
    std::string checksum;             ///< installer MD5, hexadecimal
    std::string buyLink;              ///< "links.buy.href"
    std::string serverSku;            ///< "product_sku" as sent
    int majorVersion = 0;             ///< integer before the first "." of "version"
};

} // namespace Tolmera::UpdateManager
