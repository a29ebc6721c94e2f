#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Soak
{

/// A program started in a process group of its own (no shell), standard
/// input closed, standard output and error appended to files. It can be
/// killed alone, as a crash or a user would end it, from any thread; its
/// group (whatever it left running) goes when the object goes.
class ChildProcess
{
public:
    /// Starts argv[0] with the arguments; `setEnv` entries are put into the
    /// environment it inherits. Throws std::runtime_error when it cannot start.
    ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& setEnv,
                 const std::string& outPath, const std::string& errPath);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    /// True once the process has ended (it is then reaped).
    bool Ended();
    /// The wait status once ended.
    int Status() const;
    /// SIGKILL to the process alone, unless it has been reaped; true when sent.
    bool Kill();
    /// SIGKILL to the whole group and waits for the process.
    void KillGroup();

private:
    mutable std::mutex _mutex;
    pid_t _pid = -1;
    bool _reaped = false;
    int _status = 0;
};

/// "exit N", "signal N (NAME)" for a wait status.
std::string DescribeStatus(int status);

} // namespace Soak
