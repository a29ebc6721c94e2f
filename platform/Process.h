#pragma once

#include <string>
#include <vector>

namespace Tolmera::Platform
{

/// Runs a program with the given arguments (argv[0] is the program path, no
/// shell involved) and waits for it. Returns its exit status, 128 + signal
/// number when a signal ended it, or -1 when it could not be started.
/// With `quiet`, its standard input, output and error go to /dev/null. The
/// program starts with no signal blocked and every signal at its default
/// action, whatever the caller has set.
int RunProgram(const std::vector<std::string>& argv, bool quiet = false);

/// Starts a program detached from this process (new session, standard
/// streams on /dev/null, none of this process's other descriptors, signals
/// as RunProgram sets them) and returns its process id, or -1.
int StartDetached(const std::vector<std::string>& argv);

} // namespace Tolmera::Platform
