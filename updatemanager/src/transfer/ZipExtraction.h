#pragma once

#include "updatemanager/src/ProductState.h"

#include <string>

namespace Tolmera::UpdateManager
{

/// Extracts a ".zip" installer into `destination` (made when missing) and
/// returns the outcome: InstallComplete, or Error after logging why
/// (category "install").
///
/// What is extracted is installed with the rights of whoever runs it, so
/// nothing is written before every entry has been checked: a name that
/// holds a control byte, that could land outside the destination or pass
/// through a link already there is refused, and so is a folder on the way
/// that is not ours alone. Every file is created afresh, with the mode the
/// archive stores for it (never set-user-id, set-group-id or sticky) or,
/// without one, as the umask allows, and never with group or other write.
/// A file that cannot be written is logged with the write's error.
///
/// The checks read the archive as the extraction will: a folder entry that
/// stores data (which the library would read as a further entry) is
/// refused, and so is, as damaged, an archive whose directory lists an entry
/// the extraction would not write or that names one path under two
/// spellings ("a.txt" and "./a.txt"). Each entry is checked again as the
/// library meets it, by the same rules (ZipCheckedDecompress); a refusal
/// there stops the extraction, with the outcome Error.
ProductState ExtractZip(const std::string& archivePath, const std::string& destination);

} // namespace Tolmera::UpdateManager
