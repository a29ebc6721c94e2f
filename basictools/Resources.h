#pragma once

#include "basictools/CSingleton.h"

#include <string>

namespace Tolmera
{

/// The resources locator: created on first use, it finds the data folder,
/// the running image and the product name. The resources folder is never
/// set by the system, so callers must accept an empty one.
class Resources : public CSingleton<Resources>
{
public:
    Resources();

    /// A copy of the resources folder; logs "Resources Folder not yet
    /// defined" (error, "description") while it is empty.
    std::string GetResourcesFolder() const;

    const std::string& GetDataFolder() const { return dataFolder; }
    const std::string& GetProductName() const { return productName; }

    /// The product name for an image path: its file name without extension,
    /// with "Merolune 3" renamed "Merolune 4".
    static std::string ProductNameFromPath(const std::string& path);

private:
    std::string dataFolder;
    std::string productName;
    std::string resourcesFolder;
};

} // namespace Tolmera
