/*
 * Fixtures for tests of the install helper. They cover a sandbox that redirects the platform
 * layer's folders into one temporary directory through environment variables, a tmpfs mount,
 * helper registration, CPU pinning and a connection flood. HelperChurn combines them: Start first
 * registers and pins the helper, then pins the calling thread as the client, then forks processes
 * that connect to the helper's socket again and again as another user. The forked processes share
 * a counter in shared memory and report through a pipe, so the parent can wait until each one has
 * connected and can read the total without talking to them.
 */
#include "tests/support/HelperFixture.h"

#include "platform/Authorization.h"
#include "platform/HelperRegistration.h"
#include "platform/Process.h"
#include "platform/ServicePaths.h"
#include "platform/UnixSocket.h"

#include <boost/filesystem.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace TestSupport
{

namespace
{

const char* const HelperLabel = "com.Tolmera.InstallHelper";

const char* const Variables[] = {"TOLMERA_PRIVILEGED_SOCKET_DIR", "TOLMERA_USER_SOCKET_DIR",
                                 "TOLMERA_HELPER_INSTALL_DIR",    "TOLMERA_VOLUMES_DIR",
                                 "TOLMERA_INSTALL_ROOT",          "TOLMERA_RESOURCES_DIR"};

} // namespace

// The overwrite flag 1 replaces any value already in the environment, so each socket, install and
// volume folder lands under this sandbox.
PlatformSandbox::PlatformSandbox()
{
    // Other users (a client of another uid in the tests) must reach the sockets.
    ::chmod(_dir.Path().c_str(), 0755);
    ::setenv("TOLMERA_PRIVILEGED_SOCKET_DIR", (_dir / "run").c_str(), 1);
    ::setenv("TOLMERA_USER_SOCKET_DIR", (_dir / "user-run").c_str(), 1);
    ::setenv("TOLMERA_HELPER_INSTALL_DIR", (_dir / "libexec").c_str(), 1);
    ::setenv("TOLMERA_VOLUMES_DIR", (_dir / "Volumes").c_str(), 1);
    ::setenv("TOLMERA_INSTALL_ROOT", (_dir / "root").c_str(), 1);
    ::setenv("TOLMERA_RESOURCES_DIR", ResourcesDir().c_str(), 1);
    ::mkdir((_dir / "Volumes").c_str(), 0755);
    ::mkdir((_dir / "root").c_str(), 0755);
}

PlatformSandbox::~PlatformSandbox()
{
    // The helper is stopped before the variables are unset; each of the six variables the
    // constructor set is removed rather than restored to an earlier value.
    Tolmera::Platform::StopHelper(HelperLabel);
    for (const char* name : Variables)
        ::unsetenv(name);
}

std::string PlatformSandbox::ResourcesDir()
{
    return UPDATER_TEST_RESOURCES_DIR;
}

TmpfsMount::TmpfsMount(const std::string& size)
{
    const std::string options = "size=" + size + ",mode=0755";
    // nosuid and nodev keep set-id bits and device files on the mount from taking effect. Where
    // mounting is not permitted, the reason is kept in _error instead of being thrown.
    if (::mount("tmpfs", _dir.Path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0)
        _mounted = true;
    else
        _error = std::string("mounting a tmpfs on ") + _dir.Path() + " is not allowed here: " + std::strerror(errno);
}

TmpfsMount::~TmpfsMount()
{
    if (_mounted)
        ::umount2(_dir.Path().c_str(), MNT_DETACH);
}

bool MakeTar(const std::string& folder, const std::string& archive)
{
    // -C folder together with "." stores the entries relative to the folder rather than under its
    // full path.
    return Tolmera::Platform::RunProgram({"/bin/tar", "-cf", archive, "-C", folder, "."}, true) == 0;
}

std::string WriteScript(const TempDir& dir, const std::string& name, const std::string& body)
{
    // Prefixes a /bin/sh shebang and marks the file executable so it can be run directly.
    const std::string path = dir.Write(name, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

std::string RecordArgvProgram()
{
    return UPDATER_TEST_RECORD_ARGV;
}

bool BlessInstallHelper(std::string& error)
{
    using Tolmera::Platform::Authorization;
    Authorization authorization;
    authorization.Create();
    const int granted = authorization.CopyRights(Tolmera::Platform::BlessHelperRight, 19);
    // Registration is attempted only when the requested right was granted; otherwise the status
    // text becomes the error.
    if (granted != Authorization::Success)
    {
        error = Authorization::StatusText(granted);
        return false;
    }
    return Tolmera::Platform::BlessHelper(HelperLabel, authorization, &error);
}

bool BlessInstallHelperFor(uid_t user, std::string& error)
{
    namespace Platform = Tolmera::Platform;
    if (!BlessInstallHelper(error))
        return false;
    // The copy registered for root is stopped so that the copy started below, limited to one uid,
    // is the one answering on the socket.
    if (!Platform::StopHelper(HelperLabel))
    {
        error = "the helper registered for root does not stop";
        return false;
    }
    const std::string folder = Platform::HelperInstallFolder();
    const std::string program = folder + "/" + HelperLabel;
    // A negative return means the program could not be started.
    if (Platform::StartDetached({program, "--label", HelperLabel, "--allowed-uid", std::to_string(user), "--pid-file",
                                 folder + "/" + HelperLabel + ".pid"}) < 0)
    {
        error = "cannot start " + program;
        return false;
    }
    const std::string socket = Platform::ServiceSocketPath(HelperLabel, true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls the socket every 5 ms until the new helper accepts, and gives up after 5 s.
    while (!Platform::ConnectUnixSocket(socket).Valid())
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            error = "the helper started for user " + std::to_string(user) + " does not answer on " + socket;
            return false;
        }
        ::usleep(5000);
    }
    return true;
}

pid_t InstallHelperPid()
{
    const std::string pidFile = Tolmera::Platform::HelperInstallFolder() + "/" + HelperLabel + ".pid";
    // atol yields 0 for text that does not begin with a number.
    return static_cast<pid_t>(std::atol(ReadFile(pidFile).c_str()));
}

namespace
{

std::vector<int> CpusOf(const cpu_set_t& set)
{
    std::vector<int> cpus;
    // Scans every index a cpu_set_t can hold, so the list comes out in ascending order.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set))
            cpus.push_back(cpu);
    return cpus;
}

cpu_set_t SetOf(const std::vector<int>& cpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int cpu : cpus)
        CPU_SET(cpu, &set);
    return set;
}

} // namespace

std::vector<int> UsableCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) != 0)
        return {};
    return CpusOf(set);
}

bool PinProcess(pid_t pid, int cpu)
{
    // The affinity is a thread's own: each thread of the process is moved.
    const cpu_set_t set = SetOf({cpu});
    boost::system::error_code ec;
    bool pinned = false;
    // Each entry under /proc/<pid>/task is one thread id. If the folder cannot be listed, the loop
    // ends with nothing pinned and the result is false.
    for (boost::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
         it.increment(ec))
    {
        const pid_t thread = static_cast<pid_t>(std::atol(it->path().filename().c_str()));
        // Stops at the first thread that cannot be moved; threads moved before it stay pinned.
        if (::sched_setaffinity(thread, sizeof(set), &set) != 0)
            return false;
        pinned = true;
    }
    return pinned;
}

// Saves the calling thread's affinity so the destructor can restore it after the thread was pinned
// to one CPU.
ThreadOnCpu::ThreadOnCpu(int cpu) : _before(UsableCpus())
{
    const cpu_set_t set = SetOf({cpu});
    ::sched_setaffinity(0, sizeof(set), &set);
}

ThreadOnCpu::~ThreadOnCpu()
{
    const cpu_set_t set = SetOf(_before);
    ::sched_setaffinity(0, sizeof(set), &set);
}

namespace
{

void AddNanoseconds(timespec& time, long long nanoseconds)
{
    // Carries whole seconds out of tv_nsec. For example, 900000000 ns plus 300000000 ns adds 1 to
    // tv_sec and leaves 200000000 ns.
    const long long sum = time.tv_nsec + nanoseconds;
    time.tv_sec += static_cast<time_t>(sum / 1000000000LL);
    time.tv_nsec = static_cast<long>(sum % 1000000000LL);
}

} // namespace

// The atomic was placement-constructed inside the mapping, so it is unmapped rather than deleted.
void ConnectionFlood::Unmap::operator()(std::atomic<unsigned long>* count) const
{
    ::munmap(count, sizeof(*count));
}

ConnectionFlood::ConnectionFlood(const std::string& socketPath, uid_t uid, unsigned processes,
                                 const std::vector<int>& cpus, unsigned perSecond)
{
    // A shared anonymous mapping stays shared across fork, so every child's increments reach the
    // parent's counter.
    void* shared =
        ::mmap(nullptr, sizeof(std::atomic<unsigned long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED)
        return;
    _count.reset(new (shared) std::atomic<unsigned long>(0));

    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // A path too long for sun_path with its terminator leaves the flood without processes or a
    // pipe, and Running then returns false.
    if (socketPath.size() >= sizeof(address.sun_path))
        return;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return;
    _ready.Reset(pipeFds[0]);
    // The parent's copy of the write end closes when this scope ends; the children keep their
    // inherited copies to report through.
    Tolmera::UniqueFd report(pipeFds[1]);
    const pid_t parent = ::getpid();
    // Each process connects once a period, the processes a step apart.
    const long long period = perSecond ? 1000000000LL * processes / perSecond : 0;
    timespec next = {};
    ::clock_gettime(CLOCK_MONOTONIC, &next);
    for (unsigned i = 0; i < processes; ++i)
    {
        // A failed fork stops creating processes; those already forked keep running.
        const pid_t child = ::fork();
        if (child < 0)
            break;
        if (child > 0)
        {
            _processes.push_back(child);
            continue;
        }
        // Only system calls from here on: the parent may have had threads.
        if (!cpus.empty())
        {
            const cpu_set_t set = SetOf({cpus[i % cpus.size()]});
            ::sched_setaffinity(0, sizeof(set), &set);
        }
        // If the change of user fails, the child writes 'u', which Running treats as a failed
        // start.
        if (::setresuid(uid, uid, uid) != 0)
        {
            [[maybe_unused]] ssize_t n = ::write(report.Get(), "u", 1);
            ::_exit(3);
        }
        // Set after the change of user, which clears it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Covers the case where the parent exited before the death signal was set, which would
        // leave the child running with no parent.
        if (::getppid() != parent)
            ::_exit(0);
        bool connected = false;
        // Child i starts i offsets after the common start time taken before the forks, which
        // spreads the connects evenly.
        AddNanoseconds(next, period / processes * i);
        // The loop never returns: each child runs until the destructor kills it.
        for (;;)
        {
            if (period)
            {
                AddNanoseconds(next, period);
                // An absolute deadline keeps the schedule from drifting, and an EINTR simply
                // resumes the same wait.
                while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR)
                {
                }
            }
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0)
            {
                // Every successful connect is counted, but 'c' is reported only after the first
                // one.
                ++*_count;
                if (!connected)
                {
                    [[maybe_unused]] ssize_t n = ::write(report.Get(), "c", 1);
                    connected = true;
                }
            }
            // Each connection is closed at once, so the listener sees a steady stream of connects
            // and hang-ups.
            if (fd >= 0)
                ::close(fd);
        }
    }
}

ConnectionFlood::~ConnectionFlood()
{
    // All children are killed first and then reaped, so none is left as a zombie.
    for (const pid_t child : _processes)
        ::kill(child, SIGKILL);
    for (const pid_t child : _processes)
        ::waitpid(child, nullptr, 0);
}

bool ConnectionFlood::Running()
{
    if (!_count || !_ready.Valid())
        return false;
    // One 10 s deadline covers all processes together, not 10 s for each.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::size_t connected = 0;
    while (connected < _processes.size())
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{_ready.Get(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char c = 0;
        // Any byte other than 'c', such as a child's 'u', or an end of file, ends the wait with
        // false.
        if (::read(_ready.Get(), &c, 1) != 1 || c != 'c')
            return false;
        ++connected;
    }
    // With no processes forked, the result is false.
    return connected > 0;
}

unsigned long ConnectionFlood::Connections() const
{
    return _count ? _count->load() : 0;
}

void PrintTo(const ChurnCase& c, std::ostream* os)
{
    if (c.perSecond)
        *os << c.perSecond << " connects a second";
    else
        *os << "connects without pause";
}

std::string ChurnCaseName(const ::testing::TestParamInfo<ChurnCase>& info)
{
    return info.param.perSecond ? "At" + std::to_string(info.param.perSecond) + "PerSecond" : "WithoutPause";
}

HelperChurn::HelperChurn(const Options& options) : _options(options), _cpus(UsableCpus())
{
    // Root is needed to register the helper and for the children's setresuid to another uid.
    if (::geteuid() != 0)
        _missing = "needs root to register the helper and to act as other users";
    else if (_cpus.size() < 4 && !_options.perSecond)
        _missing = "needs 4 CPUs to keep a churn without pause off the helper's and the client's: " +
                   std::to_string(_cpus.size()) + " usable here";
}

bool HelperChurn::Start(std::string& error)
{
    if (!_missing.empty())
    {
        error = _missing;
        return false;
    }
    if (!Register(error))
        return false;
    std::vector<int> floodCpus;
    // With 4 or more CPUs, index 0 goes to the helper (pinned in Register), index 1 to this thread
    // as the client, and the rest to the flood; with fewer CPUs, nothing is pinned.
    if (_cpus.size() >= 4)
    {
        _client.emplace(_cpus[1]);
        floodCpus.assign(_cpus.begin() + 2, _cpus.end());
    }
    // 32 processes connect as floodUser at the configured rate.
    _flood.emplace(Tolmera::Platform::ServiceSocketPath(HelperLabel, true), _options.floodUser, 32, floodCpus,
                   _options.perSecond);
    if (!_flood->Running())
    {
        error = "the churn's processes do not connect";
        return false;
    }
    return true;
}

bool HelperChurn::Register(std::string& error)
{
    // Uses the uid-limited registration when a uid is set, otherwise the plain registration.
    const bool registered =
        _options.registeredFor ? BlessInstallHelperFor(*_options.registeredFor, error) : BlessInstallHelper(error);
    if (!registered)
        return false;
    _helper = InstallHelperPid();
    if (_cpus.size() >= 4 && !PinProcess(_helper, _cpus[0]))
    {
        error = "cannot put the helper on CPU " + std::to_string(_cpus[0]);
        return false;
    }
    return true;
}

} // namespace TestSupport
