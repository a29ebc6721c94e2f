/*
 * Runs programs as child processes for tests and inspects them while they run. Run forks and puts
 * the child in a process group of its own, with its output sent to files in a temporary folder. It
 * then polls for the child's end while calling an optional watch, and on the time limit or a false
 * watch it kills the whole group. RunUnderXvfb only puts a prefix before the arguments, and
 * GroupResidentBytes, meant for a watch, sums memory over a group by scanning /proc.
 */
#include "tests/support/UpdaterTestSupport.h"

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
                  const std::vector<std::string>& unsetEnv, const Watch& watch)
{
    // The captured output lives only for this call: the files are read into the result before the
    // folder is removed at return.
    TestSupport::TempDir dir;
    const std::string outPath = dir / "stdout";
    const std::string errPath = dir / "stderr";

    // execvp needs a null-terminated array of char*; the pointers point into argv's strings.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    const pid_t pid = ::fork();
    // The child never returns from this block: either exec replaces it, or _exit(127) ends it
    // without running the copied process's atexit handlers or static destructors.
    if (pid == 0)
    {
        ::setpgid(0, 0);
        // After dup2 the program reads end-of-file from its input and writes only to the capture
        // files.
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // The environment is changed only in the child after the fork, so the test process keeps
        // its own.
        for (const auto& [name, value] : setEnv)
            ::setenv(name.c_str(), value.c_str(), 1);
        for (const std::string& name : unsetEnv)
            ::unsetenv(name.c_str());
        ::execvp(args[0], args.data());
        ::_exit(127);
    }

    ProcessResult result;
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::milliseconds(timeoutMs);
    // The watch is first called at once, then at most every 20 ms.
    auto nextWatch = start;
    int status = 0;
    for (;;)
    {
        // WNOHANG makes this a check rather than a wait, so the loop can also enforce the deadline
        // and the watch.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        const auto now = std::chrono::steady_clock::now();
        if (watch && now >= nextWatch)
        {
            nextWatch = now + std::chrono::milliseconds(20);
            result.watchEnded = !watch(pid);
        }
        // A watch that ended the run takes precedence: timedOut is set only when the watch did not
        // say stop.
        result.timedOut = !result.watchEnded && now > deadline;
        // The negative pid sends SIGKILL to the whole group made by setpgid; the child is then
        // reaped so no zombie is left.
        if (result.timedOut || result.watchEnded)
        {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        // No child-exit notification to wait on without a signal handler.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    result.elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // Whatever the child left running in its group (a virtual display) goes too.
    ::kill(-pid, SIGKILL);
    // status stays -1 when the child was killed here or ended by a signal.
    if (!result.timedOut && !result.watchEnded && WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    result.out = TestSupport::ReadFile(outPath);
    result.err = TestSupport::ReadFile(errPath);
    return result;
}

ProcessResult RunUnderXvfb(const std::vector<std::string>& argv, int timeoutMs,
                           const std::map<std::string, std::string>& setEnv, const Watch& watch)
{
    // "-a" makes xvfb-run pick a free display number. xvfb-run itself leads the group, so a kill
    // or a watch reaches the virtual display as well as the program.
    std::vector<std::string> wrapped = {"xvfb-run", "-a", "-s", "-screen 0 1024x768x24"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return Run(wrapped, timeoutMs, setEnv, {}, watch);
}

std::int64_t GroupResidentBytes(pid_t group)
{
    // statm counts pages: 2500 resident pages of 4096 bytes add 10240000 bytes.
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    std::int64_t total = 0;
    std::error_code ec;
    // With the error code, a /proc that cannot be listed gives no entries and a total of 0 instead
    // of an exception.
    for (const auto& entry : fs::directory_iterator("/proc", ec))
    {
        const std::string name = entry.path().filename().string();
        // Only all-digit names are process folders.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // "pid (comm) state ppid pgrp ...": the name may hold blanks and
        // parentheses, the fields start after its last ")".
        const std::string stat = TestSupport::ReadFile(entry.path().string() + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        long ppid = 0;
        long pgrp = 0;
        // A process that exits during the scan leaves empty reads, which fail to parse and are
        // skipped.
        if (!(fields >> state >> ppid >> pgrp) || pgrp != group)
            continue;
        std::istringstream statm(TestSupport::ReadFile(entry.path().string() + "/statm"));
        std::int64_t size = 0;
        std::int64_t resident = 0;
        // The second field of statm is the resident set, in pages.
        if (statm >> size >> resident)
            total += resident * pageSize;
    }
    return total;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops each '\n'. A final newline adds no empty line, while "a\n\nb" gives "a", "",
    // "b".
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string Describe(const ProcessResult& r)
{
    // watchEnded is not shown, so a run killed by the watch reads as status -1.
    return "status " + std::to_string(r.status) + (r.timedOut ? " (timed out)" : "") + "\nstdout: " + r.out +
           "\nstderr: " + r.err;
}

} // namespace UpdaterTest
