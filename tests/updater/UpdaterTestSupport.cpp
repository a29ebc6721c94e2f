/*
 * Runs a test's child program and collects what it left behind: Run forks, puts the child in a
 * process group of its own with standard input on /dev/null and its output and errors in files of
 * a temporary folder, then polls until it exits or the time limit passes. RunUnderXvfb only
 * prepends the xvfb-run command, and Lines splits captured output for comparison.
 */
#include "tests/updater/UpdaterTestSupport.h"

#include "tests/support/TempDir.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace UpdaterTest
{

ProcessResult Run(const std::vector<std::string>& argv, int timeoutMs, const std::map<std::string, std::string>& setEnv,
                  const std::vector<std::string>& unsetEnv)
{
    TestSupport::TempDir dir;
    const std::string outPath = dir / "stdout";
    const std::string errPath = dir / "stderr";

    // Pointers into argv's strings stay valid for the whole call; execvp needs the closing null.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::setpgid(0, 0);
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // Only the child's environment changes; set entries are applied first, so a name in both
        // lists ends up unset.
        for (const auto& [name, value] : setEnv)
            ::setenv(name.c_str(), value.c_str(), 1);
        for (const std::string& name : unsetEnv)
            ::unsetenv(name.c_str());
        ::execvp(args[0], args.data());
        ::_exit(127);
    }

    ProcessResult result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    for (;;)
    {
        // WNOHANG returns 0 while the child still runs, so the loop sleeps 10 ms between checks.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (std::chrono::steady_clock::now() > deadline)
        {
            result.timedOut = true;
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        // No child-exit notification to wait on without a signal handler.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Whatever the child left running in its group (a virtual display) goes too.
    ::kill(-pid, SIGKILL);
    // Status stays -1 on a time-out or a death by signal; 127 means execvp itself failed.
    if (!result.timedOut && WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    result.out = TestSupport::ReadFile(outPath);
    result.err = TestSupport::ReadFile(errPath);
    return result;
}

ProcessResult RunUnderXvfb(const std::vector<std::string>& argv, int timeoutMs,
                           const std::map<std::string, std::string>& setEnv)
{
    std::vector<std::string> wrapped = {"xvfb-run", "-a", "-s", "-screen 0 1024x768x24"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return Run(wrapped, timeoutMs, setEnv);
}

// getline drops each line end, keeps a last line that has none, and yields nothing for empty text:
// "a\nb" and "a\nb\n" both give two lines.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace UpdaterTest
