/*
 * Holds the state shared between the application and main, and builds the execv call that replaces
 * the updater with the product. The command owns its argument strings and points its argv into
 * them, so it cannot be copied.
 */
#include "updater/Relaunch.h"

#include "basictools/Paths.h"

#include <unistd.h>

#include <utility>

namespace Tolmera::Updater
{

std::vector<std::string> RelaunchArguments;
bool RelaunchOnExit = false;

RelaunchCommand::RelaunchCommand(std::vector<std::string> arguments) : _arguments(std::move(arguments))
{
    // One extra slot for the null pointer that execv requires at the end.
    _argv.reserve(_arguments.size() + 1);
    for (std::string& argument : _arguments)
        _argv.push_back(argument.data());
    _argv.push_back(nullptr);
}

std::string RelaunchCommand::Path() const
{
    // For example, "/opt/p/app" becomes /opt/p/app, while argv[0] keeps its quotes.
    return _arguments.empty() ? std::string() : StripEnclosingQuotes(_arguments.front());
}

const std::vector<char*>& RelaunchCommand::Argv() const
{
    return _argv;
}

bool RelaunchCommand::Exec() const
{
    if (_arguments.empty())
        return false;
    const std::string path = Path();
    ::execv(path.c_str(), _argv.data());
    return false;
}

} // namespace Tolmera::Updater
