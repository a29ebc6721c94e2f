/*
 * Installs and restarts a privileged helper: BlessHelper checks the authorization, copies the
 * helper and its plist from the bundle resources into the install folder, stops any helper started
 * earlier, launches the new copy detached and polls its service socket until it accepts a
 * connection. The two functions share state only through the pid file, which the helper is told to
 * write and StopHelper reads; before signalling, StopHelper confirms the pid still runs the
 * installed program.
 */
#include "platform/HelperRegistration.h"

#include "basictools/CopyFile.h"

#include "platform/BundleResources.h"
#include "platform/Process.h"
#include "platform/ServicePaths.h"
#include "platform/UnixSocket.h"

#include <boost/filesystem.hpp>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <limits.h>
#include <limits>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = boost::filesystem;

namespace Tolmera::Platform
{

const char* const BlessHelperRight = "com.apple.ServiceManagement.blesshelper";

namespace
{

const char* const HelperPlistName = "InstallHelper-Info.plist";

std::string PidFilePath(const std::string& label)
{
    return HelperInstallFolder() + "/" + label + ".pid";
}

bool Fail(std::string* error, const std::string& text)
{
    if (error)
        *error = text;
    return false;
}

// Reaps the pid if it is our child; otherwise (ECHILD) kill with signal 0 reports ESRCH once no
// such process exists. Any other waitpid error counts as gone.
bool ProcessGone(pid_t pid)
{
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid)
        return true; // our own child, now reaped
    if (r < 0 && errno != ECHILD)
        return true;
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

[[noreturn]] void ThrowFileError(const std::string& what, const fs::path& path)
{
    throw fs::filesystem_error(what, path, boost::system::error_code(errno, boost::system::system_category()));
}

// Copies by reading and writing, as the install folder may lie on another
// filesystem than the bundle, into a fresh file beside the target, which
// then replaces the target in one rename: the target is the old file or the
// whole new one, and a failed copy leaves nothing behind. A running old
// helper keeps its own image.
void Install(const fs::path& from, const fs::path& to, mode_t mode)
{
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.Valid())
        ThrowFileError("cannot read", from);

    // mkostemp fills in the six X characters in place, so the temporary file lands in the target's
    // folder and the rename below stays within one filesystem.
    std::string name = to.string() + ".XXXXXX";
    UniqueFd out(::mkostemp(name.data(), O_CLOEXEC));
    if (!out.Valid())
        ThrowFileError("cannot create a file beside", to);
    const fs::path temporary = name;
    // Unlinks the temporary file on every throw below; keep is set only after the rename, once
    // that name no longer exists.
    struct Removal
    {
        const fs::path& path;
        bool keep = false;
        ~Removal()
        {
            if (!keep)
                ::unlink(path.c_str());
        }
    } removal{temporary};

    const CopyOutcome copied = CopyAll(in.Get(), out.Get());
    if (copied == CopyOutcome::ReadFailed)
        ThrowFileError("cannot read", from);
    if (copied == CopyOutcome::WriteFailed)
        ThrowFileError("cannot write", temporary);
    // Mode and contents are settled before the file appears under the target's name; close is
    // checked too, as it can report a failed write.
    if (::fchmod(out.Get(), mode) != 0 || ::fsync(out.Get()) != 0)
        ThrowFileError("cannot write", temporary);
    if (::close(out.Release()) != 0)
        ThrowFileError("cannot write", temporary);
    if (::rename(temporary.c_str(), to.c_str()) != 0)
        ThrowFileError("cannot replace", to);
    removal.keep = true;
}

// Whether `pid` runs the program installed at `installed`. Once a newer copy
// has replaced it, a running helper's image shows as deleted.
bool RunsInstalledHelper(pid_t pid, const fs::path& installed)
{
    char exe[PATH_MAX];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), exe, sizeof(exe) - 1);
    if (n <= 0)
        return false;
    const std::string running(exe, static_cast<std::size_t>(n));
    boost::system::error_code ec;
    // Only the folder is canonicalized, since /proc shows the resolved path and the installed file
    // may already have been replaced.
    const fs::path folder = fs::canonical(installed.parent_path(), ec);
    if (ec)
        return false;
    const std::string expected = (folder / installed.filename()).string();
    return running == expected || running == expected + " (deleted)";
}

} // namespace

bool StopHelper(const std::string& label)
{
    const std::string pidFile = PidFilePath(label);
    long number = 0;
    {
        std::ifstream in(pidFile);
        // A missing or unreadable pid file, or a value outside 2 to the pid_t maximum, means
        // nothing to stop, so pid 0 and 1 are never signalled.
        if (!(in >> number) || number <= 1 || number > std::numeric_limits<pid_t>::max())
            return true;
    }
    const pid_t pid = static_cast<pid_t>(number);

    // The process handle pins the pid, so the process checked is the one
    // signalled. A pid file that names no process or another program is
    // stale: whatever runs under that pid now is left alone.
    UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    // ENOSYS means pidfd_open is unavailable and kill by pid is used instead; any other failure
    // means no process holds the pid.
    const bool handle = process.Valid() || errno == ENOSYS;
    if (!handle || !RunsInstalledHelper(pid, fs::path(HelperInstallFolder()) / label))
    {
        ::unlink(pidFile.c_str());
        return true;
    }
    const int sent = process.Valid()
                         ? static_cast<int>(::syscall(SYS_pidfd_send_signal, process.Get(), SIGTERM, nullptr, 0))
                         : ::kill(pid, SIGTERM);
    // A failed signal also drops the pid file; it counts as success only when the process is
    // already gone.
    if (sent != 0)
    {
        ::unlink(pidFile.c_str());
        return errno == ESRCH;
    }
    // Polls every 5 ms for up to 5 s; on timeout the pid file is kept so a later call can try
    // again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!ProcessGone(pid))
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::unlink(pidFile.c_str());
    return true;
}

bool BlessHelper(const std::string& label, const Authorization& authorization, std::string* error)
{
    if (!authorization.Holds(BlessHelperRight))
        return Fail(error, "not authorized to register " + label);

    const std::string program = FindBundleResource(label);
    const std::string plist = FindBundleResource(HelperPlistName);
    if (program.empty() || plist.empty())
        return Fail(error,
                    "the helper " + label + " is missing from the bundle resources " + MainBundleResourcesFolder());

    const fs::path folder = HelperInstallFolder();
    const fs::path installed = folder / label;
    try
    {
        fs::create_directories(folder);
        // The folder's mode is set to 0755 even when it already existed; errors from these steps
        // become the failure text.
        fs::permissions(folder, fs::perms(0755));
        Install(program, installed, 0755);
        Install(plist, folder / HelperPlistName, 0644);
    }
    catch (const fs::filesystem_error& e)
    {
        return Fail(error, std::string("cannot install the helper: ") + e.what());
    }

    // Stopping after installing works because a running old helper's image, now shown with "
    // (deleted)", still matches the installed path.
    if (!StopHelper(label))
        return Fail(error, "the running helper " + label + " does not stop");

    // The helper gets the caller's real user id under --allowed-uid and the pid file path that
    // StopHelper reads.
    const int pid = StartDetached({installed.string(), "--label", label, "--allowed-uid", std::to_string(getuid()),
                                   "--pid-file", PidFilePath(label)});
    if (pid < 0)
        return Fail(error, "cannot start " + installed.string());

    const std::string socket = ServiceSocketPath(label, true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Each probe only tests whether a connection is accepted; a helper that exits early or does
    // not accept within 5 s is a failure.
    while (!ConnectUnixSocket(socket).Valid())
    {
        if (ProcessGone(static_cast<pid_t>(pid)))
            return Fail(error, "the helper " + label + " exited at start");
        if (std::chrono::steady_clock::now() > deadline)
            return Fail(error, "the helper " + label + " does not answer on " + socket);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace Tolmera::Platform
