#pragma once

#include "updatemanager/src/ProductState.h"

#include <string>

namespace Tolmera::UpdateManager
{

/// Hands an installer's target (the package found on a mounted image, the
/// image itself, or the installer file) on and returns the outcome:
/// silently, to the package installer run as root through the install
/// helper; otherwise to the opener, which waits until the user is done.
/// InstallComplete when that succeeded; Error, after "Error during install
/// of " + `installerPath` (category "install"), when the target is empty or
/// missing or the hand-over failed.
ProductState OpenInstaller(const std::string& target, const std::string& installerPath, bool silent);

} // namespace Tolmera::UpdateManager
