#pragma once

#include "tests/support/DownloadFolderGuard.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace UpdaterTest
{

using TestSupport::DownloadFolderGuard;

/// What a finished child process left.
struct ProcessResult
{
    int status = -1;            ///< exit status; -1 when it did not exit normally
    bool timedOut = false;      ///< killed (with its whole process group) at the time limit
    bool watchEnded = false;    ///< killed (likewise) because the watch said so
    std::int64_t elapsedMs = 0; ///< from the start to the end of the child
    std::string out;            ///< standard output
    std::string err;            ///< standard error
};

/// Looked at every 20 ms while the child runs, with the child's process
/// group; returning false kills the group at once (a test that would
/// otherwise fill the disk or the memory).
using Watch = std::function<bool(pid_t group)>;

/// Runs the program with the arguments (no shell) in a process group of its
/// own, standard input closed, and waits at most `timeoutMs`. `setEnv`
/// entries are set, `unsetEnv` names removed, in the child's environment.
ProcessResult Run(const std::vector<std::string>& argv, int timeoutMs,
                  const std::map<std::string, std::string>& setEnv = {}, const std::vector<std::string>& unsetEnv = {},
                  const Watch& watch = {});

/// The same under "xvfb-run -a" with a 24-bit screen of 1024 x 768.
ProcessResult RunUnderXvfb(const std::vector<std::string>& argv, int timeoutMs,
                           const std::map<std::string, std::string>& setEnv = {}, const Watch& watch = {});

/// The resident memory of all processes of a process group together, in
/// bytes (the virtual display included).
std::int64_t GroupResidentBytes(pid_t group);

/// A run for a failure message: its status, whether it timed out, and what
/// it wrote to standard output and error.
std::string Describe(const ProcessResult& r);

/// The lines of a text, without their line ends.
std::vector<std::string> Lines(const std::string& text);

} // namespace UpdaterTest
