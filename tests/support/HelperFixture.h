#pragma once

#include "basictools/UniqueFd.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <sys/types.h>
#include <vector>

namespace TestSupport
{

/// Points the whole platform layer into a temporary folder, so that nothing
/// touches the system's folders, and restores the environment when it goes:
///   TOLMERA_PRIVILEGED_SOCKET_DIR  <tmp>/run        privileged service sockets
///   TOLMERA_USER_SOCKET_DIR        <tmp>/user-run   per-user service sockets
///   TOLMERA_HELPER_INSTALL_DIR     <tmp>/libexec    where the helper is blessed to
///   TOLMERA_VOLUMES_DIR            <tmp>/Volumes    mount point base's folder
///   TOLMERA_INSTALL_ROOT           <tmp>/root       the package installer's "/"
///   TOLMERA_RESOURCES_DIR          the build's updater resources folder
/// A helper blessed while the sandbox lives is stopped when it goes.
/// Create it before any thread starts (it changes the environment).
class PlatformSandbox
{
public:
    PlatformSandbox();
    ~PlatformSandbox();
    PlatformSandbox(const PlatformSandbox&) = delete;
    PlatformSandbox& operator=(const PlatformSandbox&) = delete;

    const TempDir& Dir() const { return _dir; }
    std::string operator/(const std::string& name) const { return _dir / name; }

    std::string InstallRoot() const { return _dir / "root"; }
    std::string VolumesDir() const { return _dir / "Volumes"; }
    std::string HelperDir() const { return _dir / "libexec"; }

    /// The build's resources folder (helper, its Info.plist, stand-in tools).
    static std::string ResourcesDir();

private:
    TempDir _dir;
};

/// A test fixture whose every test runs in a fresh sandbox.
class SandboxTest : public ::testing::Test
{
protected:
    PlatformSandbox sandbox;
};

/// A tmpfs of `size` (a mount size option such as "512k") mounted on a
/// fresh folder, for a filesystem other than the one the build and the
/// sandbox lie on, or for a small disk that fills up. Detached again when
/// the object goes, even while a program still runs from it. Mounting needs
/// root with the right to mount; where it is refused, Mounted() is false and
/// Error() says why (tests then skip).
class TmpfsMount
{
public:
    explicit TmpfsMount(const std::string& size);
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    bool Mounted() const { return _mounted; }
    const std::string& Error() const { return _error; }
    const std::string& Path() const { return _dir.Path(); }
    std::string operator/(const std::string& name) const { return _dir / name; }

private:
    TempDir _dir;
    bool _mounted = false;
    std::string _error;
};

/// Packs the contents of `folder` into a tar archive at `archive` (the form
/// of the stand-in disk images and packages). True on success.
bool MakeTar(const std::string& folder, const std::string& archive);

/// Writes an executable shell script and returns its path.
std::string WriteScript(const TempDir& dir, const std::string& name, const std::string& body);

/// The argv-recording stand-in: "record-argv OUT ARG..." writes each ARG to
/// OUT, each followed by a zero byte.
std::string RecordArgvProgram();

/// Registers the install helper from the build's resources (as root, which
/// holds the right); false with the reason in `error` when that fails.
bool BlessInstallHelper(std::string& error);

/// Registers the install helper as BlessInstallHelper does, then starts the
/// installed helper again, as root, for `user`: the helper an ordinary user
/// registered. False with the reason in `error` when that fails.
bool BlessInstallHelperFor(uid_t user, std::string& error);

/// The pid in the registered install helper's pid file (0 when none).
pid_t InstallHelperPid();

/// The CPUs this process may run on, in ascending order.
std::vector<int> UsableCpus();

/// Puts every thread of process `pid` on `cpu` alone; false when that fails.
bool PinProcess(pid_t pid, int cpu);

/// Keeps the calling thread (and the threads it starts from now on) on one
/// CPU while the object lives; the CPUs it had before are given back then.
class ThreadOnCpu
{
public:
    explicit ThreadOnCpu(int cpu);
    ~ThreadOnCpu();
    ThreadOnCpu(const ThreadOnCpu&) = delete;
    ThreadOnCpu& operator=(const ThreadOnCpu&) = delete;

private:
    std::vector<int> _before;
};

/// Forked processes, without threads, that run as another user and connect
/// to the Unix socket at `socketPath` and close the connection again until
/// the object goes (they are killed then, or when the thread that made them
/// ends): without pause, or when `perSecond` is given, that many connections
/// a second all together, spread evenly over the processes and the second.
/// Process i runs on cpus[i % cpus.size()]; with no CPUs given, wherever the
/// scheduler puts it.
class ConnectionFlood
{
public:
    ConnectionFlood(const std::string& socketPath, uid_t uid, unsigned processes, const std::vector<int>& cpus = {},
                    unsigned perSecond = 0);
    ~ConnectionFlood();
    ConnectionFlood(const ConnectionFlood&) = delete;
    ConnectionFlood& operator=(const ConnectionFlood&) = delete;

    /// Waits until every process has made a connection; false when one
    /// cannot take the user id or does not connect within 10 s.
    bool Running();

    /// Connections made so far by all the processes together.
    unsigned long Connections() const;

private:
    struct Unmap
    {
        void operator()(std::atomic<unsigned long>* count) const;
    };
    std::unique_ptr<std::atomic<unsigned long>, Unmap> _count; // shared with the processes
    Tolmera::UniqueFd _ready;                                  // each process writes one byte once connected
    std::vector<pid_t> _processes;
};

/// A case of the tables run under a churn: its pace (0: without pause).
struct ChurnCase
{
    unsigned perSecond;
};

void PrintTo(const ChurnCase& c, std::ostream* os);

/// The case's part of a test's name: "WithoutPause", "At200PerSecond".
std::string ChurnCaseName(const ::testing::TestParamInfo<ChurnCase>& info);

/// The install helper, registered by root or for an ordinary user, under the
/// connection churn of another user: 32 processes of `floodUser` that connect
/// and close without pause, or `perSecond` times a second all together.
///
/// Where there are 4 CPUs or more, the helper runs on one alone, the calling
/// thread (and what it starts from then on: the client) on a second, and the
/// churn on the rest, so the churn holds the helper's attention, not its CPU.
/// A churn without pause needs them; a paced one, which takes little CPU,
/// runs wherever the scheduler puts it where there are fewer.
class HelperChurn
{
public:
    struct Options
    {
        std::optional<uid_t> registeredFor; ///< root when none
        uid_t floodUser = 65534;
        unsigned perSecond = 0; ///< 0: without pause
    };

    explicit HelperChurn(const Options& options);
    HelperChurn(const HelperChurn&) = delete;
    HelperChurn& operator=(const HelperChurn&) = delete;

    /// Why the churn cannot run here (not root, too few CPUs), to skip with;
    /// empty when it can.
    const std::string& Missing() const { return _missing; }

    /// Registers and starts the helper, places it and starts the churn;
    /// false with the reason in `error` when any of it fails.
    bool Start(std::string& error);

    /// Registers and starts the helper again and places it as Start does,
    /// while the churn goes on (after the helper was stopped); false with
    /// the reason in `error` when that fails.
    bool Register(std::string& error);

    pid_t Helper() const { return _helper; }
    const ConnectionFlood& Flood() const { return *_flood; }

private:
    Options _options;
    std::vector<int> _cpus;
    std::string _missing;
    pid_t _helper = 0;
    std::optional<ThreadOnCpu> _client;
    std::optional<ConnectionFlood> _flood;
};

} // namespace TestSupport
