#pragma once

#include <cstddef>
#include <string>

namespace Tolmera::UpdateManager
{

/// The most bytes a file name may have (the file systems' NAME_MAX).
constexpr std::size_t MaxFileNameBytes = 255;

/// The name the installer of a download address gets in the download folder.
///
/// It is the part of the address after its last "/" (the whole address when
/// it has none), query included, as long as the installer's name and the
/// names beside it (the name followed by ConfirmFileSuffix, or by the write
/// lock's suffix) stay within MaxFileNameBytes. A longer name, such as that
/// of a signed address with a long query, is shortened: its first bytes (cut
/// on a character boundary), "-", 32 hexadecimal digits of the SHA-256 of
/// the whole name, and the extension of the address's last path segment,
/// percent-decoded (".zip", ".dmg"), which the installer's kind is decided
/// from. So one address always gives one file and two names that differ
/// give different files; a name that fits is left as it is.
std::string InstallerFileName(const std::string& url);

} // namespace Tolmera::UpdateManager
