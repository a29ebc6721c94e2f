/*
 * Explains, for the log, why the archive library failed to extract an entry. A report that starts
 * with "CRC mismatch" is checked by reading the entry's stored data again. Only when that data is
 * whole is the failure put down to the write, worded from the free space under the entry's folder.
 */
#include "updatemanager/src/transfer/ZipFailure.h"

#include <Poco/Zip/ZipStream.h>
#include <boost/filesystem/path.hpp>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sys/statvfs.h>
#include <vector>

namespace Tolmera::UpdateManager
{

namespace
{

// Whether an entry's data in the archive is whole (its CRC matches).
bool EntryIsIntact(const std::string& archive, const Poco::Zip::ZipLocalFileHeader& header)
{
    // The archive is opened afresh on each call, so the library's own stream position is left
    // alone.
    std::ifstream in(archive, std::ios::binary);
    Poco::Zip::ZipInputStream entry(in, header, true);
    std::vector<char> buffer(256 * 1024);
    // The body is empty because only the reading matters: the CRC is worked out as the data
    // passes. A last short read fails but has a count above zero, so the loop reads once more and
    // then stops.
    while (entry.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || entry.gcount() > 0)
    {
    }
    return entry.crcValid();
}

// What kept a whole entry of `size` bytes from being written into `folder`.
std::string WriteFailure(const std::string& folder, std::uint64_t size)
{
    struct statvfs disk = {};
    // Only the room open to an unprivileged writer is compared. For example, 1000 free blocks of
    // 4096 bytes is 4,096,000 bytes, which is less than a 5,000,000-byte entry. If statvfs fails,
    // the general message is used.
    if (::statvfs(folder.c_str(), &disk) == 0 && static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize < size)
        return std::strerror(ENOSPC);
    return "the file could not be written";
}

} // namespace

std::string ZipEntryFailure(const std::string& archivePath, const std::string& destination,
                            const Poco::Zip::ZipLocalFileHeader& header, const std::string& message)
{
    // A prefix match at position 0. Any other message, or a mismatch whose data really is damaged,
    // is passed on unchanged.
    if (message.rfind("CRC mismatch", 0) != 0 || !EntryIsIntact(archivePath, header))
        return message;
    // For example, an entry "bin/tool" under "/opt/x" gives the folder "/opt/x/bin".
    const boost::filesystem::path folder = (boost::filesystem::path(destination) / header.getFileName()).parent_path();
    return WriteFailure(folder.string(), header.getUncompressedSize());
}

} // namespace Tolmera::UpdateManager
