/*
 * Records every entry the library meets, in order, as it walks the local headers. Entries that are
 * not folders are skipped as the library normally skips them. For a folder, the walk works out
 * whether it stores more than the library skips and then continues exactly where the extraction
 * would.
 */
#include "updatemanager/src/transfer/ZipLocalWalk.h"

#include "updatemanager/src/transfer/ZipEntryRules.h"

#include <Poco/Exception.h>
#include <Poco/Zip/ZipArchive.h>
#include <Poco/Zip/ZipLocalFileHeader.h>

#include <cstring>

namespace Tolmera::UpdateManager
{

namespace
{

// The signature that must open the data descriptor that follows an entry's data.
constexpr char DescriptorSignature[] = "PK\x07\x08";
// Signature, CRC, compressed size and uncompressed size, 4 bytes each.
constexpr std::size_t DescriptorSize = 16;

// Reads a 4-byte little-endian number, as ZIP stores them.
unsigned long U32(const unsigned char* at)
{
    return static_cast<unsigned long>(at[0]) | static_cast<unsigned long>(at[1]) << 8 |
           static_cast<unsigned long>(at[2]) << 16 | static_cast<unsigned long>(at[3]) << 24;
}

} // namespace

void ZipLocalWalk::Walk(std::istream& in)
{
    // The archive object is built only for the walk that its construction drives through
    // handleZipEntry. It is then discarded.
    const Poco::Zip::ZipArchive archive(in, *this);
}

bool ZipLocalWalk::handleZipEntry(std::istream& zipStream, const Poco::Zip::ZipLocalFileHeader& hdr)
{
    Entry entry;
    entry.offset = static_cast<std::uint64_t>(hdr.getStartPos());
    entry.name = hdr.getFileName();
    entry.folder = hdr.isDirectory();
    if (!entry.folder)
    {
        _entries.push_back(std::move(entry));
        // Lets the base callback skip the file's data and continue the walk as it would.
        return SkipCallback::handleZipEntry(zipStream, hdr);
    }

    const auto method = static_cast<std::uint16_t>(hdr.getCompressionMethod());
    const auto skipped = static_cast<std::streamoff>(FolderDataSkipped(method));
    const std::streampos dataAt = zipStream.tellg();
    if (!hdr.searchCRCAndSizesAfterData())
    {
        entry.carriesData = FolderCarriesData(method, hdr.getCompressedSize());
    }
    else
    {
        // The sizes follow the data: the library reads the descriptor right
        // after the bytes it skips, which must say that was all.
        zipStream.seekg(dataAt + skipped);
        unsigned char descriptor[DescriptorSize] = {};
        zipStream.read(reinterpret_cast<char*>(descriptor), DescriptorSize);
        // A short read or a wrong signature counts as carrying data. The compressed size sits 8
        // bytes into the descriptor.
        entry.carriesData = !zipStream || std::memcmp(descriptor, DescriptorSignature, 4) != 0 ||
                            FolderCarriesData(method, U32(descriptor + 8));
        // Clears the failure state so that the seek below can still work after a short read.
        zipStream.clear();
    }
    _entries.push_back(std::move(entry));
    // The walk continues after the skipped bytes, not after the stated size, so any entry hidden
    // in a folder's data is met here.
    zipStream.seekg(dataAt + skipped);
    if (!zipStream.good())
        throw Poco::IOException("Failed to seek on input stream");
    // Returning true keeps the walk going to the next header.
    return true;
}

} // namespace Tolmera::UpdateManager
