#pragma once

#include "tests/support/DownloadFolderGuard.h"

#include <map>
#include <string>
#include <vector>

namespace UpdaterTest
{

using TestSupport::DownloadFolderGuard;

/// What a finished child process left.
struct ProcessResult
{
    int status = -1;       ///< exit status; -1 when it did not exit normally
    bool timedOut = false; ///< killed (with its whole process group) at the time limit
    std::string out;       ///< standard output
    std::string err;       ///< standard error
};

/// Runs the program with the arguments (no shell) in a process group of its
/// own, standard input closed, and waits at most `timeoutMs`. `setEnv`
/// entries are set, `unsetEnv` names removed, in the child's environment.
ProcessResult Run(const std::vector<std::string>& argv, int timeoutMs,
                  const std::map<std::string, std::string>& setEnv = {},
                  const std::vector<std::string>& unsetEnv = {});

/// The same under "xvfb-run -a" with a 24-bit screen of 1024 x 768.
ProcessResult RunUnderXvfb(const std::vector<std::string>& argv, int timeoutMs,
                           const std::map<std::string, std::string>& setEnv = {});

/// The lines of a text, without their line ends.
std::vector<std::string> Lines(const std::string& text);

} // namespace UpdaterTest
