#pragma once

#include "updatemanager/src/ProductDescriptor.h"

#include <string>

namespace Tolmera::UpdateManager
{

/// Replaces the folder placeholders "<pf86>", "<pf64>", "<data>" and
/// "<user>" by their special folders ("<pf64>" falls back to the system
/// root followed by "Program Files" when its folder is unknown). Other
/// bracketed texts stay as they are.
std::string ExpandSystemMacros(std::string text);

/// Replaces "<name>", "<sku>", "<product_id>" and "<type>" by the record's
/// name, SKU (twice) and type, and "<other>" by the text of the record's
/// property "other" when exactly one top-level property has that name.
/// Inserted text is not scanned again; unknown placeholders stay.
std::string ExpandProductMacros(std::string text, const ProductDescriptor& descriptor);

} // namespace Tolmera::UpdateManager
