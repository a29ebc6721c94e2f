#pragma once

#include <string>

namespace Tolmera::Platform
{

/// Where named services listen and where the privileged helper is installed.
///
/// Each service listens on one Unix-domain socket named after the service,
/// in one of two folders:
///  - privileged services (run as root): "/var/run/tolmera", which only root
///    can write; "TOLMERA_PRIVILEGED_SOCKET_DIR" overrides it;
///  - per-user services: "$XDG_RUNTIME_DIR/tolmera", else "/tmp/tolmera-<uid>";
///    "TOLMERA_USER_SOCKET_DIR" overrides it.
/// The privileged helper is installed into "/usr/local/libexec/tolmera";
/// "TOLMERA_HELPER_INSTALL_DIR" overrides it.
///
/// Tests point all three variables into a temporary folder (see
/// tests/support/HelperFixture.h) so that nothing is written to the system.
std::string ServiceSocketFolder(bool privileged);

/// ServiceSocketFolder(privileged) + "/" + service.
std::string ServiceSocketPath(const std::string& service, bool privileged);

/// The folder that receives the blessed helper, its Info.plist and pid file.
std::string HelperInstallFolder();

} // namespace Tolmera::Platform
