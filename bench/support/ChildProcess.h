#pragma once

#include "bench/support/ExitCleanup.h"

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace Bench
{

/// A program run without a shell, in a process group of its own, with the
/// stop signals unblocked and their default actions back. It is killed
/// (its whole group) when this object goes or a stop signal ends the
/// benchmark, and also when the benchmark dies without cleaning up (the
/// kernel's parent-death signal).
class ChildProcess
{
public:
    struct Options
    {
        std::vector<std::string> argv;          ///< the program (a path) and its arguments
        std::map<std::string, std::string> env; ///< set in the child's environment
        std::string workDir;                    ///< "" keeps the current folder
        std::string stdinFile;                  ///< "" gives /dev/null
        std::string stdoutFile;                 ///< "" gives /dev/null
        std::string stderrFile;                 ///< "" gives /dev/null
        int passFd = -1;                        ///< when set: given to the child as descriptor 3
    };

    /// Starts the program. Throws std::runtime_error when it cannot start.
    explicit ChildProcess(const Options& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return _pid; }

    /// Waits at most `timeoutMs` (forever when negative) for the end;
    /// true when it has ended (its status is then in Status()).
    bool Wait(int timeoutMs = -1);

    /// The exit status; 128 + the signal's number when a signal ended it.
    int Status() const { return _status; }

    /// The most memory the program held resident at once (its peak RSS,
    /// across an exec too), in KiB, once it has ended; -1 before.
    long MaxRssKiB() const { return _maxRssKiB; }

    /// SIGTERM to the group, SIGKILL after `graceMs`, then reaps.
    void Stop(int graceMs = 3000);

    /// Runs a program to its end and returns its status.
    static int Run(const Options& options);

private:
    bool Ended(bool block);
    void Reap();

    pid_t _pid = -1;
    bool _reaped = false;
    int _status = -1;
    long _maxRssKiB = -1;
    ExitCleanup::Step _kill;
};

} // namespace Bench
