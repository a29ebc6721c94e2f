#pragma once

#include <string>
#include <vector>

namespace Tolmera::Updater
{

/// The relaunch command line: the quoted arguments after "--", filled by
/// the application's initialise and read by main after the message loop.
extern std::vector<std::string> RelaunchArguments;

/// Whether the window asked for the relaunch, set by the application's
/// shutdown and read by main.
extern bool RelaunchOnExit;

/// The command that starts the updated product again.
///
/// The arguments are kept as they were stored, quotes included, and the
/// program receives them so; only the path given to execv loses one double
/// quote at its start and one at its end.
class RelaunchCommand
{
public:
    explicit RelaunchCommand(std::vector<std::string> arguments);

    // The argument vector points into this object's own strings.
    RelaunchCommand(const RelaunchCommand&) = delete;
    RelaunchCommand& operator=(const RelaunchCommand&) = delete;

    /// The first argument without one leading and then one trailing double
    /// quote; empty without arguments.
    std::string Path() const;

    /// Pointers to the text of every argument, in order, then a null
    /// pointer. Valid while this object lives.
    const std::vector<char*>& Argv() const;

    /// Replaces the process with the command through execv. Returns only
    /// when that fails (or there is nothing to run), with false.
    bool Exec() const;

private:
    std::vector<std::string> _arguments;
    std::vector<char*> _argv;
};

} // namespace Tolmera::Updater
