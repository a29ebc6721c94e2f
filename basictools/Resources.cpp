#include "basictools/Resources.h"

#include "basictools/CLog.h"
#include "basictools/Paths.h"

namespace Tolmera
{

namespace
{
const char* const kCategory = "description";
}

Resources::Resources()
{
    CLog* log = CSingleton<CLog>::Instance();

    if (GetSpecialFolder(SpecialFolder::ProgramData, dataFolder))
        log->Log(kCategory, LogLevel::Info, "[CONF] ProgramData Path : ", dataFolder);
    else
        log->Log(kCategory, LogLevel::Error, "[CONF] ProgramData not found - Path : ", dataFolder);
    dataFolder = RemoveTrailingSeparators(dataFolder);

    const std::string path = GetDyLibFullPath();
    log->Log(kCategory, LogLevel::Notice, "[CONF] GetDyLibFullPath filename:", path);
    if (!path.empty())
    {
        productName = ProductNameFromPath(path);
        log->Log(kCategory, LogLevel::Notice, "[CONF] productname:", productName);
    }
    else
    {
        log->Log(kCategory, LogLevel::Notice, "[CONF] DyLibFullPath not found - Path : ", path);
    }
}

std::string Resources::ProductNameFromPath(const std::string& path)
{
    std::string name = RemoveExtension(GetFileName(path));
    if (name == "Merolune 3")
        name = "Merolune 4";
    return name;
}

std::string Resources::GetResourcesFolder() const
{
    if (resourcesFolder.empty())
        CSingleton<CLog>::Instance()->Log(kCategory, LogLevel::Error, "Resources Folder not yet defined");
    return resourcesFolder;
}

} // namespace Tolmera
