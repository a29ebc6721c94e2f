/*
 * Runs an external program in its own process group, with standard input, output and error
 * redirected to files (or /dev/null), an environment of inherited variables with overrides, and
 * optionally one descriptor passed as 3. The constructor builds everything before forking, because
 * the child may only make async-signal-safe calls. Ended checks for exit without reaping, and Reap
 * collects the exit status and peak memory under the ExitCleanup lock. Wait polls Ended, Stop
 * sends SIGTERM then SIGKILL to the group, the destructor stops a still-running child, and Run
 * starts a program and blocks until it exits.
 */
#include "bench/support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace Bench
{

namespace
{

// Between fork and exec only async-signal-safe calls: everything the
// child needs is built beforehand.
struct Prepared
{
    std::vector<std::string> envStrings;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

// argv points into the caller's argvStrings, which must outlive the exec; an inherited variable is
// dropped when options.env overrides its name, and the overrides follow it.
Prepared Prepare(const ChildProcess::Options& options, std::vector<std::string>& argvStrings)
{
    Prepared p;
    argvStrings = options.argv;
    for (auto& a : argvStrings)
        p.argv.push_back(a.data());
    p.argv.push_back(nullptr);
    for (char** e = environ; *e; ++e)
    {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (!options.env.count(name))
            p.envStrings.push_back(entry);
    }
    for (const auto& [name, value] : options.env)
        p.envStrings.push_back(name + "=" + value);
    for (auto& e : p.envStrings)
        p.envp.push_back(e.data());
    p.envp.push_back(nullptr);
    return p;
}

int OpenOr(const std::string& path, int flags)
{
    // Close-on-exec keeps the parent's copies out of other children; the child's dup2 copies onto
    // 0 to 2 lose the flag. Mode 0644 only applies to files created here.
    return ::open(path.empty() ? "/dev/null" : path.c_str(), flags | O_CLOEXEC, 0644);
}

} // namespace

ChildProcess::ChildProcess(const Options& options)
    : _kill([this] {
          // Does nothing when no child was started or it is already reaped.
          if (_pid <= 0 || _reaped)
              return;
          // A moment to end in order (an X server removes its lock file), then no more.
          ::kill(-_pid, SIGTERM);
          // Up to 200 polls of 5 ms, about one second, before SIGKILL.
          for (int i = 0; i < 200 && ::waitpid(_pid, nullptr, WNOHANG) == 0; ++i)
              ::usleep(5000);
          ::kill(-_pid, SIGKILL);
          ::waitpid(_pid, nullptr, 0);
          _reaped = true;
      })
{
    if (options.argv.empty())
        throw std::runtime_error("no program to run");
    std::vector<std::string> argvStrings;
    Prepared p = Prepare(options, argvStrings);
    const int in = OpenOr(options.stdinFile, O_RDONLY);
    const int out = OpenOr(options.stdoutFile, O_WRONLY | O_CREAT | O_TRUNC);
    const int err = OpenOr(options.stderrFile, O_WRONLY | O_CREAT | O_TRUNC);
    if (in < 0 || out < 0 || err < 0)
    {
        for (int fd : {in, out, err})
            if (fd >= 0)
                ::close(fd);
        throw std::runtime_error("cannot open the standard files of " + options.argv[0]);
    }
    // Taken before the fork, so the child can tell whether its parent died before the death signal
    // was armed.
    const pid_t parent = ::getpid();

    // Forking under the lock that Reap and Stop also take means _pid is set before either can act
    // on it.
    ExitCleanup::Locked([&] {
        _pid = ::fork();
        if (_pid == 0)
        {
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // A parent already gone would never send the death signal, so the child exits rather
            // than run orphaned.
            if (::getppid() != parent)
                ::_exit(127);
            // The signal mask and ignored signals survive exec, so both are reset for the program.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
                ::signal(s, SIG_DFL);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(err, 2);
            // After the standard files, which may sit at 3. dup2 clears
            // close-on-exec on a copy, but does nothing when it is there already.
            if (options.passFd == 3)
                ::fcntl(3, F_SETFD, 0);
            else if (options.passFd >= 0)
                ::dup2(options.passFd, 3);
            // A failed chdir exits with 127, the same code as a failed exec.
            if (!options.workDir.empty() && ::chdir(options.workDir.c_str()) != 0)
                ::_exit(127);
            ::execve(p.argv[0], p.argv.data(), p.envp.data());
            ::_exit(127);
        }
        if (_pid > 0)
            ::setpgid(_pid, _pid); // both sides set it: no race with an early kill
    });
    // The parent's copies are closed whether or not the fork succeeded.
    for (int fd : {in, out, err})
        ::close(fd);
    if (_pid < 0)
        throw std::runtime_error("cannot start " + options.argv[0]);
}

ChildProcess::~ChildProcess()
{
    // A child still running gets 1000 ms after SIGTERM before SIGKILL.
    if (!Ended(false))
        Stop(1000);
}

bool ChildProcess::Ended(bool block)
{
    if (_reaped)
        return true;
    siginfo_t info{};
    // Not reaped here: the pid stays ours until Reap() under the cleanup lock.
    if (::waitid(P_PID, static_cast<id_t>(_pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) != 0)
        return false;
    // With WNOHANG a zero si_pid means the child has not exited yet.
    if (info.si_pid == 0)
        return false;
    Reap();
    return true;
}

void ChildProcess::Reap()
{
    ExitCleanup::Locked([this] {
        if (_reaped)
            return;
        int status = 0;
        struct rusage usage = {};
        if (::wait4(_pid, &status, 0, &usage) == _pid)
        {
            // Death by a signal reports 128 plus its number: SIGKILL (9) gives 137. If wait4
            // fails, _status keeps its earlier value.
            _status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            _maxRssKiB = usage.ru_maxrss;
        }
        _reaped = true;
    });
}

bool ChildProcess::Wait(int timeoutMs)
{
    // A negative timeout blocks until the child exits.
    if (timeoutMs < 0)
        return Ended(true);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!Ended(false))
    {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        // Polls every 0.5 ms until the deadline.
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return true;
}

void ChildProcess::Stop(int graceMs)
{
    ExitCleanup::Locked([this] {
        if (!_reaped)
            ::kill(-_pid, SIGTERM);
    });
    // SIGKILL is sent and waited for only when the grace period passes without an exit.
    if (!Wait(graceMs))
    {
        ExitCleanup::Locked([this] {
            if (!_reaped)
                ::kill(-_pid, SIGKILL);
        });
        Wait();
    }
}

int ChildProcess::Run(const Options& options)
{
    ChildProcess child(options);
    child.Wait();
    return child.Status();
}

} // namespace Bench
