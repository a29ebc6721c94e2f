#pragma once

#include <string>

namespace TestSupport
{

/// Packs the contents of `folder` into a stand-in package at `package`: a
/// tar archive whose first member is the package marker, which the stand-in
/// package installer looks for (a plain tar archive, such as a disk image,
/// is refused). True on success.
bool MakePackage(const std::string& folder, const std::string& package);

} // namespace TestSupport
