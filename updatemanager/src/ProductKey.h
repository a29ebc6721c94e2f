#pragma once

#include <string>
#include <utility>

namespace Tolmera::UpdateManager
{

/// Names a product: (SKU, product type). Keys order by SKU, then type, each
/// compared byte by byte as unsigned bytes (std::string's own order).
using ProductKey = std::pair<std::string, std::string>;

/// Product types; the type is also a path segment of the resources request.
extern const std::string ResourceTypeSoft;     ///< "soft", the default and the updater's
extern const std::string ResourceTypeFirmware; ///< "firmware"
extern const std::string ResourceTypeManual;   ///< "manual"

} // namespace Tolmera::UpdateManager
