#pragma once

#include "platform/Authorization.h"

#include <string>

namespace Tolmera::Platform
{

/// The right that registering a privileged helper needs.
extern const char* const BlessHelperRight; ///< "com.apple.ServiceManagement.blesshelper"

/// Registers (blesses) the privileged helper with the given label.
///
/// Needs an authorization holding BlessHelperRight. Installs the helper
/// program (the resource named after the label) and its
/// "InstallHelper-Info.plist" from the bundle resources into
/// HelperInstallFolder(), stops a helper of that label started earlier,
/// starts the installed one for the calling user and waits (up to 5 s) until
/// its socket answers. The helper serves the label as a privileged service.
/// False, with a reason in `error` when given, on any failure.
bool BlessHelper(const std::string& label, const Authorization& authorization, std::string* error = nullptr);

/// Stops a helper started by BlessHelper (through its pid file) and waits
/// for it to exit. True when none runs afterwards.
bool StopHelper(const std::string& label);

} // namespace Tolmera::Platform
