#include "tests/support/HelperFixture.h"

#include "platform/HelperRegistration.h"
#include "platform/Process.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>

namespace TestSupport
{

namespace
{

const char* const Variables[] = {"TOLMERA_PRIVILEGED_SOCKET_DIR", "TOLMERA_USER_SOCKET_DIR",
                                 "TOLMERA_HELPER_INSTALL_DIR",    "TOLMERA_VOLUMES_DIR",
                                 "TOLMERA_INSTALL_ROOT",          "TOLMERA_RESOURCES_DIR"};

} // namespace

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
    Tolmera::Platform::StopHelper("com.Tolmera.InstallHelper");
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
    return Tolmera::Platform::RunProgram({"/bin/tar", "-cf", archive, "-C", folder, "."}, true) == 0;
}

std::string WriteScript(const TempDir& dir, const std::string& name, const std::string& body)
{
    const std::string path = dir.Write(name, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

std::string RecordArgvProgram()
{
    return UPDATER_TEST_RECORD_ARGV;
}

} // namespace TestSupport
