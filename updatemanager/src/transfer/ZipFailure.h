#pragma once

#include <Poco/Zip/ZipLocalFileHeader.h>

#include <string>

namespace Tolmera::UpdateManager
{

/// Why the archive library failed to extract an entry, for the log: its
/// own `message`, except where that hides the cause. The library reports a
/// file it could not write as a CRC mismatch, so for such a report the
/// entry's data is read again: when it is whole, the failure was the
/// write's, given as "No space left on device" when the disk under the
/// entry's folder lacks the room for it, else as "the file could not be
/// written".
std::string ZipEntryFailure(const std::string& archivePath, const std::string& destination,
                            const Poco::Zip::ZipLocalFileHeader& header, const std::string& message);

} // namespace Tolmera::UpdateManager
