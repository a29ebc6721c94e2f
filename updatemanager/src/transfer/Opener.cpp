/*
 * Starts the chosen installer target in one of two ways and turns the exit status into a
 * ProductState. A silent install goes through the package installer tool aimed at the root volume,
 * run with privileges. An interactive one goes through the opener tool, which waits until the
 * opened item is closed.
 */
#include "updatemanager/src/transfer/Opener.h"

#include "basictools/CLog.h"
#include "platform/SystemCommands.h"
#include "updatemanager/src/transfer/PrivilegedHelper.h"
#include "updatemanager/src/transfer/ShellQuote.h"

#include <boost/filesystem.hpp>

#include <cstdlib>

namespace fs = boost::filesystem;

namespace Tolmera::UpdateManager
{

namespace
{

const char* const Category = LogCategory::Install;

} // namespace

ProductState OpenInstaller(const std::string& target, const std::string& installerPath, bool silent)
{
    // The installer path is logged rather than the target, so the message names the product's file
    // even when the target lies on a mounted image.
    if (target.empty() || !fs::exists(target))
    {
        Logger().Log(Category, LogLevel::Error, "Error during install of ", installerPath);
        return ProductState::Error;
    }
    Logger().Log(Category, LogLevel::Info, "Open", silent ? " silent" : "", " installer ", target);
    if (silent)
    {
        const std::string command =
            ShellWord(Platform::PackageInstallerTool()) + " -verboseR -target / -pkg " + ShellQuote(target);
        if (RunPrivileged(command))
            return ProductState::InstallComplete;
        Logger().Log(Category, LogLevel::Error, "Error during install of ", installerPath);
        return ProductState::Error;
    }
    const std::string command = ShellWord(Platform::OpenerTool()) + " -W " + ShellQuote(target);
    // A nonzero status from the shell, including a failure to start it, counts as an error.
    if (std::system(command.c_str()) == 0)
        return ProductState::InstallComplete;
    Logger().Log(Category, LogLevel::Error, "Error during install of ", installerPath);
    return ProductState::Error;
}

} // namespace Tolmera::UpdateManager
