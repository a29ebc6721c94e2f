/*
 * The constructor fills the data folder and the product name from the fixed special-folder table
 * and from the loader's image path, logging each step under the "description" category; the
 * resources folder is never assigned here.
 */
#include "basictools/Resources.h"

#include "basictools/CLog.h"
#include "basictools/Paths.h"

namespace Tolmera
{

namespace
{
const char* const Category = "description";
}

Resources::Resources()
{
    CLog* log = &Logger();

    if (GetSpecialFolder(SpecialFolder::ProgramData, dataFolder))
        log->Log(Category, LogLevel::Info, "[CONF] ProgramData Path : ", dataFolder);
    else
        log->Log(Category, LogLevel::Error, "[CONF] ProgramData not found - Path : ", dataFolder);
    // "/Library/" is stored as "/Library".
    dataFolder = RemoveTrailingSeparators(dataFolder);

    const std::string path = GetDyLibFullPath();
    log->Log(Category, LogLevel::Notice, "[CONF] GetDyLibFullPath filename:", path);
    if (!path.empty())
    {
        productName = ProductNameFromPath(path);
        log->Log(Category, LogLevel::Notice, "[CONF] productname:", productName);
    }
    else
    {
        log->Log(Category, LogLevel::Notice, "[CONF] DyLibFullPath not found - Path : ", path);
    }
}

std::string Resources::ProductNameFromPath(const std::string& path)
{
    // Only the last extension goes: "/usr/lib/libfoo.so.1" gives "libfoo.so".
    std::string name = RemoveExtension(GetFileName(path));
    if (name == "Merolune 3")
        name = "Merolune 4";
    return name;
}

std::string Resources::GetResourcesFolder() const
{
    // Logged again on every call while empty.
    if (resourcesFolder.empty())
        Logger().Log(Category, LogLevel::Error, "Resources Folder not yet defined");
    return resourcesFolder;
}

} // namespace Tolmera
