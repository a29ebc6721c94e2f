#pragma once

#include "updatemanager/src/ProductInfo.h"

#include <string>

namespace Tolmera::UpdateManager
{

/// Whether the latest version that `info` describes runs on this machine:
/// a 64-bit-only product needs an "x86_64" machine, and the running OS
/// version must lie within `platformMinVersion` and `platformMaxVersion`
/// (a maximum covers every later part it does not name: 10.14 admits every
/// 10.14.x). An OS version that cannot be found or parsed admits every
/// product that passed the machine check.
bool IsOsSupported(const ProductInfo& info);

/// The running OS version: "major.minor.patch" when the system reports its
/// version numbers, else the "ProductVersion" string of the system version
/// file, else "" when that file has no plist "dict".
/// Throws std::out_of_range ("ProductVersion not found") or
/// std::invalid_argument ("ProductVersion is not a string") when the file
/// lacks a string "ProductVersion".
std::string OsVersionString();

} // namespace Tolmera::UpdateManager
