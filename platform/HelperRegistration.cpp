#include "platform/HelperRegistration.h"

#include "platform/BundleResources.h"
#include "platform/Process.h"
#include "platform/ServicePaths.h"
#include "platform/UnixSocket.h"

#include <boost/filesystem.hpp>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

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

void Install(const fs::path& from, const fs::path& to, fs::perms mode)
{
    const fs::path temporary = to.string() + ".new";
    fs::copy_file(from, temporary, fs::copy_option::overwrite_if_exists);
    fs::permissions(temporary, mode);
    fs::rename(temporary, to); // a running old helper keeps its own image
}

} // namespace

bool StopHelper(const std::string& label)
{
    std::ifstream in(PidFilePath(label));
    long pid = 0;
    if (!(in >> pid) || pid <= 1)
        return true;
    in.close();
    if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0)
    {
        ::unlink(PidFilePath(label).c_str());
        return errno == ESRCH;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!ProcessGone(static_cast<pid_t>(pid)))
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::unlink(PidFilePath(label).c_str());
    return true;
}

bool BlessHelper(const std::string& label, const Authorization& authorization, std::string* error)
{
    if (!authorization.Holds(BlessHelperRight))
        return Fail(error, "not authorized to register " + label);

    const std::string program = FindBundleResource(label);
    const std::string plist = FindBundleResource(HelperPlistName);
    if (program.empty() || plist.empty())
        return Fail(error, "the helper " + label + " is missing from the bundle resources " + MainBundleResourcesFolder());

    const fs::path folder = HelperInstallFolder();
    const fs::path installed = folder / label;
    try
    {
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms(0755));
        Install(program, installed, fs::perms(0755));
        Install(plist, folder / HelperPlistName, fs::perms(0644));
    }
    catch (const fs::filesystem_error& e)
    {
        return Fail(error, std::string("cannot install the helper: ") + e.what());
    }

    if (!StopHelper(label))
        return Fail(error, "the running helper " + label + " does not stop");

    const int pid = StartDetached({installed.string(), "--label", label, "--allowed-uid", std::to_string(getuid()),
                                   "--pid-file", PidFilePath(label)});
    if (pid < 0)
        return Fail(error, "cannot start " + installed.string());

    const std::string socket = ServiceSocketPath(label, true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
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
