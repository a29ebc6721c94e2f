// Installer::Install: which kind of installer it is, and the unit that
// installs that kind (ZipExtraction, DiskImage, Opener).

#include "updatemanager/src/transfer/Installer.h"

#include "basictools/CLog.h"
#include "basictools/JsonReader.h"
#include "basictools/Paths.h"
#include "updatemanager/src/transfer/DiskImage.h"
#include "updatemanager/src/transfer/Opener.h"
#include "updatemanager/src/transfer/ShellQuote.h"
#include "updatemanager/src/transfer/ZipExtraction.h"

#include <Poco/Exception.h>
#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>

#include <fstream>
#include <optional>

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

namespace Tolmera::UpdateManager
{

namespace
{

const char* const Category = LogCategory::Install;
const char* const ZipExtension = ".zip";
const char* const DiskImageExtension = ".dmg";

// The installer's kind: the confirm file's "extension" when it has one,
// else the path's.
std::string InstallerKind(const std::string& installerPath)
{
    std::string extension = PathExtension(installerPath);
    std::ifstream in(installerPath + ConfirmFileSuffix);
    if (!in)
        return extension;
    try
    {
        pt::ptree tree;
        Tolmera::ReadJson(in, tree);
        const std::string recorded = tree.get<std::string>("extension", "");
        if (!recorded.empty())
            extension = recorded;
    }
    catch (const pt::ptree_error&)
    {
    }
    return extension;
}

} // namespace

void Installer::Install()
{
    // Unmounted after the state has been stored, on every way out.
    std::optional<DiskImage> image;
    try
    {
        Logger().Log(Category, LogLevel::Info, "Run ", _installerPath, " ", _arguments);
        _progress.store(-1.0);

        // A folder is no installer, and nothing beside it is looked at.
        if (!NamesAFile(_installerPath) || !fs::exists(_installerPath) || fs::is_directory(fs::status(_installerPath)))
        {
            Logger().Log(Category, LogLevel::Error, StreamQuoted(_installerPath), " does not exist");
            _state.store(ProductState::UpdateNeeded);
            return;
        }

        const std::string kind = InstallerKind(_installerPath);
        if (kind == ZipExtension)
        {
            const std::string destination =
                !_zipDestination.empty() ? _zipDestination : fs::path(_installerPath).parent_path().string();
            _state.store(ExtractZip(_installerPath, destination));
            return;
        }

        std::string target = _installerPath;
        if (kind == DiskImageExtension)
        {
            // Before anything of the mount is tried, whether it then works or not.
            Logger().Log(Category, LogLevel::Info, "Mounting installer.");
            image.emplace(_installerPath);
            target = image->MountAndFindPackage();
        }
        _state.store(OpenInstaller(target, _installerPath, _silent));
    }
    catch (const Poco::Exception& e)
    {
        Logger().Log(Category, LogLevel::Error, "Failed to run installer: ", e.displayText());
        _state.store(ProductState::Error);
    }
    catch (const std::exception& e)
    {
        Logger().Log(Category, LogLevel::Error, "Failed to run installer: ", e.what());
        _state.store(ProductState::Error);
    }
}

} // namespace Tolmera::UpdateManager
