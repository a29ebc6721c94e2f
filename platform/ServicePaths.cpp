/*
 * Resolves the service socket folders and the helper install folder, each from an environment
 * variable when it is set and non-empty, and otherwise from a fixed default.
 */
#include "platform/ServicePaths.h"

#include <cstdlib>
#include <unistd.h>

namespace Tolmera::Platform
{

namespace
{

std::string FromEnvironment(const char* name)
{
    // An unset variable and an empty one both give an empty string, so callers treat empty as
    // unset.
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : std::string();
}

} // namespace

std::string ServiceSocketFolder(bool privileged)
{
    if (privileged)
    {
        std::string dir = FromEnvironment("TOLMERA_PRIVILEGED_SOCKET_DIR");
        return dir.empty() ? std::string("/var/run/tolmera") : dir;
    }
    std::string dir = FromEnvironment("TOLMERA_USER_SOCKET_DIR");
    if (!dir.empty())
        return dir;
    dir = FromEnvironment("XDG_RUNTIME_DIR");
    if (!dir.empty())
        return dir + "/tolmera";
    // Without a runtime folder, the per-user path carries the real user id: uid 501 gives
    // "/tmp/tolmera-501".
    return "/tmp/tolmera-" + std::to_string(getuid());
}

std::string ServiceSocketPath(const std::string& service, bool privileged)
{
    return ServiceSocketFolder(privileged) + "/" + service;
}

std::string HelperInstallFolder()
{
    std::string dir = FromEnvironment("TOLMERA_HELPER_INSTALL_DIR");
    return dir.empty() ? std::string("/usr/local/libexec/tolmera") : dir;
}

} // namespace Tolmera::Platform
