/*
 * Starts a program with fork and execve in a process group of its own, with standard input from
 * /dev/null and standard output and error appended to two files, then tracks and ends it. Every
 * buffer the child touches is prepared in the parent beforehand. Ended polls waitpid without
 * blocking, while KillGroup blocks until the process is reaped. Both record the wait status and
 * the reaped flag under the mutex, so Status, Kill and the destructor agree on whether the pid may
 * still be used.
 */
#include "tests/soak/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace Soak
{

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& setEnv,
                           const std::string& outPath, const std::string& errPath)
{
    // Everything the child needs is built before fork: the soak has threads,
    // so the child may only make async-signal-safe calls before exec.
    std::vector<std::string> env;
    // An inherited entry whose name (the text before its first '=') is in setEnv is dropped, so
    // for a name present in both places only the setEnv value reaches the child.
    for (char** e = environ; *e; ++e)
    {
        const std::string entry = *e;
        if (!setEnv.count(entry.substr(0, entry.find('='))))
            env.push_back(entry);
    }
    for (const auto& [name, value] : setEnv)
        env.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> args(argv);
    std::vector<char*> argp;
    for (std::string& a : args)
        argp.push_back(a.data());
    argp.push_back(nullptr);

    // O_CLOEXEC keeps these descriptors out of the program; the dup2 copies at 0, 1 and 2 do not
    // carry the flag and so survive the exec.
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (in < 0 || out < 0 || err < 0)
    {
        for (int fd : {in, out, err})
            if (fd >= 0)
                ::close(fd);
        throw std::runtime_error("cannot open the output files of " + argv.at(0));
    }

    _pid = ::fork();
    if (_pid == 0)
    {
        ::setpgid(0, 0);
        // The soak's own signal settings must not reach the program.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execve(argp[0], argp.data(), envp.data());
        ::_exit(127);
    }
    ::close(in);
    ::close(out);
    ::close(err);
    if (_pid < 0)
        throw std::runtime_error("cannot start " + argv.at(0));
    // Set from both sides, so the group exists whichever runs first.
    ::setpgid(_pid, _pid);
}

ChildProcess::~ChildProcess()
{
    KillGroup();
}

bool ChildProcess::Ended()
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (_reaped)
        return true;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs.
    if (::waitpid(_pid, &status, WNOHANG) != _pid)
        return false;
    _reaped = true;
    _status = status;
    return true;
}

int ChildProcess::Status() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _status;
}

bool ChildProcess::Kill()
{
    std::lock_guard<std::mutex> lock(_mutex);
    return !_reaped && ::kill(_pid, SIGKILL) == 0;
}

void ChildProcess::KillGroup()
{
    // The negative pid sends the signal to the whole group, so processes the program left behind
    // go too.
    std::lock_guard<std::mutex> lock(_mutex);
    ::kill(-_pid, SIGKILL);
    if (!_reaped)
    {
        int status = 0;
        if (::waitpid(_pid, &status, 0) == _pid)
            _status = status;
        // The flag is set even when waitpid fails, so a later call does not wait again.
        _reaped = true;
    }
}

std::string DescribeStatus(int status)
{
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status)) + " (" + ::strsignal(WTERMSIG(status)) + ")";
    // A status that is neither an exit nor a signal, such as the initial 0, is shown as its raw
    // number.
    return "status " + std::to_string(status);
}

} // namespace Soak
