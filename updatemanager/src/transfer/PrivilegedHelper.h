#pragma once

#include "ipc/IMessageClient.h"

#include <string>

namespace Tolmera::UpdateManager
{

/// Service name of the install helper; reached as MachServicePrefix + it,
/// "com.Tolmera.InstallHelper".
extern const char* const InstallHelperService; ///< "InstallHelper"
/// Label under which the install helper is registered.
extern const char* const InstallHelperLabel; ///< "com.Tolmera.InstallHelper"

/// Sends one request (connecting first) and waits for its reply text.
IPC::IPCErrorCode HelperRequest(IPC::IMessageClient& client, const std::string& message, std::string& reply);

/// Has the install helper run the shell command line `command` as root.
///
/// Asks the helper for its version ("GETVERSION", up to 5 tries of 30 ms,
/// 100 ms apart) and registers it again when it does not answer or answers
/// another version than the bundle version of the resource
/// "InstallHelper-Info.plist"; registering needs administrator rights. Then
/// sends "run " + command (up to 5 tries, no time limit for the reply).
/// True only when the helper answered exactly "ok". Logs nothing, throws
/// nothing.
///
/// On Linux the helper, its Info.plist and the stand-in tools are found in
/// the bundle resources folder (platform/BundleResources.h, overridden by
/// TOLMERA_RESOURCES_DIR); the helper is installed into
/// TOLMERA_HELPER_INSTALL_DIR and listens in TOLMERA_PRIVILEGED_SOCKET_DIR
/// (platform/ServicePaths.h). Tests set all three; see
/// tests/support/HelperFixture.h.
bool RunPrivileged(const std::string& command);

} // namespace Tolmera::UpdateManager
