#pragma once

#include <string>
#include <utility>

namespace Tolmera::UpdateManager
{

/// Names a product: (SKU, product type). Keys order by SKU, then type, each
/// compared byte by byte as unsigned bytes (std::string's own order).
using ProductKey = std::pair<std::string, std::string>;

/// Product types; the type is also a path segment of the resources request.
extern const char* const ProductTypeSoft;     ///< "soft", the default
extern const char* const ProductTypeFirmware; ///< "firmware"
extern const char* const ProductTypeManual;   ///< "manual"

} // namespace Tolmera::UpdateManager
