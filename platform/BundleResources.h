#pragma once

#include <string>

namespace Tolmera::Platform
{

/// The running program's bundle resources folder: "Resources" beside its
/// executable (found through /proc/self/exe). "TOLMERA_RESOURCES_DIR"
/// overrides it, which is how tests that are not built beside the updater
/// find the helper and the stand-in programs.
std::string MainBundleResourcesFolder();

/// Full path of the named resource (a file name or a relative path) in the
/// resources folder, or "" when no such file exists.
std::string FindBundleResource(const std::string& name);

} // namespace Tolmera::Platform
