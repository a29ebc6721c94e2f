/*
 * Reads a zip archive's central directory into compact memory and tells whether it agrees with the
 * local headers. Read finds the end record in the archive's tail, reads the directory in one call,
 * turns each fixed record and its name into an Entry, notes whether everything fits together, and
 * builds a name-sorted index. StoredMode searches that index; MatchesLocalHeaders walks the local
 * headers in offset order; CheckedEntries and FolderWithData go through the entries in directory
 * order.
 */
#include "updatemanager/src/transfer/ZipDirectory.h"

#include "updatemanager/src/transfer/ArchiveStream.h"
#include "updatemanager/src/transfer/ZipCheckedEntries.h"
#include "updatemanager/src/transfer/ZipEntryRules.h"

#include <algorithm>
#include <cstring>

#include <sys/stat.h>

namespace Tolmera::UpdateManager
{

namespace
{

// Signatures of the end record, a central directory record and a local header as the zip format
// defines them, read little-endian.
constexpr std::uint32_t EndSignature = 0x06054b50;
constexpr std::uint32_t CentralSignature = 0x02014b50;
constexpr std::uint32_t LocalSignature = 0x04034b50;
constexpr std::size_t EndSize = 22;
constexpr std::size_t CentralSize = 46;
constexpr std::size_t LocalSize = 30;
constexpr std::size_t MaxComment = 65535;
constexpr unsigned UnixHost = 3;
// General purpose flag bit 3: the sizes follow the data in a descriptor instead of sitting in the
// local header.
constexpr std::uint16_t SizesAfterData = 0x0008;
// A 32-bit field of all ones means the value is held in a zip64 extra field instead.
constexpr std::uint32_t Wide = 0xffffffffu;
/// What the walk of the local headers reads at a time.
constexpr std::size_t HeaderBlock = 64u << 10;

unsigned U16(const char* at)
{
    const auto* b = reinterpret_cast<const unsigned char*>(at);
    return static_cast<unsigned>(b[0]) | static_cast<unsigned>(b[1]) << 8;
}

std::uint32_t U32(const char* at)
{
    return static_cast<std::uint32_t>(U16(at)) | static_cast<std::uint32_t>(U16(at + 2)) << 16;
}

} // namespace

std::optional<ZipDirectory> ZipDirectory::Read(const ArchiveFile& file)
{
    const std::size_t size = file.Size();
    if (!file.Valid() || size < EndSize)
        return std::nullopt;
    // The end record is the last one in the archive's tail; a comment may follow it.
    const std::size_t tailStart = size - std::min(size, EndSize + MaxComment);
    std::string tail(size - tailStart, '\0');
    if (file.ReadAt(tailStart, &tail[0], tail.size()) != tail.size())
        return std::nullopt;
    std::size_t end = std::string::npos;
    // Scans backwards from the last offset where a whole 22-byte record fits, so the last
    // signature wins; `i-- > 0` still tests offset 0.
    for (std::size_t i = tail.size() - EndSize + 1; i-- > 0;)
    {
        if (U32(tail.data() + i) == EndSignature)
        {
            end = i;
            break;
        }
    }
    if (end == std::string::npos)
        return std::nullopt;
    const char* const endRecord = tail.data() + end;
    const unsigned total = U16(endRecord + 10);
    const std::uint32_t directorySize = U32(endRecord + 12);
    const std::uint32_t directoryOffset = U32(endRecord + 16);
    // The sum is taken in 64 bits so two large 32-bit values cannot wrap past the check; an
    // all-ones offset means zip64, which is not read.
    if (directoryOffset == Wide || static_cast<std::uint64_t>(directoryOffset) + directorySize > size)
        return std::nullopt;
    std::string records(directorySize, '\0');
    if (directorySize != 0 && file.ReadAt(directoryOffset, &records[0], directorySize) != directorySize)
        return std::nullopt;

    ZipDirectory directory;
    directory._directoryOffset = directoryOffset;
    directory._entries.reserve(total);
    std::size_t at = 0;
    while (at + CentralSize <= directorySize && U32(records.data() + at) == CentralSignature)
    {
        const char* const record = records.data() + at;
        const std::size_t nameLength = U16(record + 28);
        // Name, extra field and comment lengths sit at 28, 30 and 32. Only the name must fit; when
        // the extra field or comment overruns, `next` passes directorySize, the loop ends and the
        // directory is not complete.
        const std::size_t next = at + CentralSize + nameLength + U16(record + 30) + U16(record + 32);
        if (at + CentralSize + nameLength > directorySize)
            break;
        Entry entry;
        entry.nameAt = static_cast<std::uint32_t>(directory._names.size());
        entry.nameLength = static_cast<std::uint16_t>(nameLength);
        entry.flags = static_cast<std::uint16_t>(U16(record + 8));
        entry.method = static_cast<std::uint16_t>(U16(record + 10));
        entry.compressedSize = U32(record + 20);
        entry.uncompressedSize = U32(record + 24);
        entry.localOffset = U32(record + 42);
        const unsigned host = U16(record + 4) >> 8;
        // The Unix mode is the high half of the external attributes at 38; non-Unix hosts,
        // non-regular files and modes without permission bits keep 0. A stored 0100775 becomes
        // 0755.
        const auto mode = static_cast<mode_t>(U32(record + 38) >> 16);
        if (host == UnixHost && S_ISREG(mode) && (mode & 0777) != 0)
            entry.mode = mode & 0755;
        directory._names.append(record + CentralSize, nameLength);
        directory._entries.push_back(entry);
        at = next;
    }
    // Nothing may hide between the directory and the end record, or after
    // the end record's comment: a reader walking the archive would meet it.
    const std::size_t endAt = tailStart + end;
    // For a 1000-byte archive whose 178-byte directory starts at 800, the end record must sit at
    // 978 with an empty comment: 978 + 22 + 0 = 1000.
    directory._complete = at == directorySize && directory._entries.size() == total &&
                          static_cast<std::uint64_t>(directoryOffset) + directorySize == endAt &&
                          endAt + EndSize + U16(endRecord + 20) == size;
    directory._names.shrink_to_fit();
    directory._entries.shrink_to_fit();

    directory._byName.resize(directory._entries.size());
    for (std::size_t i = 0; i < directory._byName.size(); ++i)
        directory._byName[i] = static_cast<std::uint32_t>(i);
    // Stable, so equal names keep directory order and the later entry of a name comes last, which
    // StoredMode relies on.
    std::stable_sort(directory._byName.begin(), directory._byName.end(),
                     [&directory](std::uint32_t a, std::uint32_t b) { return directory.Name(a) < directory.Name(b); });
    return directory;
}

std::string_view ZipDirectory::Name(std::size_t i) const
{
    return std::string_view(_names.data() + _entries[i].nameAt, _entries[i].nameLength);
}

bool ZipDirectory::IsFolder(std::size_t i) const
{
    const std::string_view name = Name(i);
    return _entries[i].uncompressedSize == 0 && !name.empty() && name.back() == '/';
}

mode_t ZipDirectory::StoredMode(std::string_view name) const
{
    // The last of equal names, as a later entry overwrites an earlier one.
    auto it = std::upper_bound(_byName.begin(), _byName.end(), name,
                               [this](std::string_view n, std::uint32_t i) { return n < Name(i); });
    // upper_bound gives the first greater name, so the one before it is the last equal one: for
    // names a, b, b, c and "b", the second b.
    if (it == _byName.begin() || Name(*(it - 1)) != name)
        return 0;
    return _entries[*(it - 1)].mode;
}

ZipCheckedEntries ZipDirectory::CheckedEntries() const
{
    ZipCheckedEntries checked;
    for (const Entry& e : _entries)
        checked.Add(e.localOffset, e.mode);
    checked.Seal();
    return checked;
}

std::optional<std::size_t> ZipDirectory::FolderWithData() const
{
    for (std::size_t i = 0; i < _entries.size(); ++i)
        if (IsFolder(i) && FolderCarriesData(_entries[i].method, _entries[i].compressedSize))
            return i;
    return std::nullopt;
}

bool ZipDirectory::MatchesLocalHeaders(const ArchiveFile& file) const
{
    if (!_complete)
        return false;
    for (std::size_t i = 1; i < _byName.size(); ++i)
        if (Name(_byName[i - 1]) == Name(_byName[i]))
            return false;
    if (_entries.empty())
        return _directoryOffset == 0;

    // The headers are read a block at a time: the block read for one often
    // holds the next few.
    std::string block;
    std::size_t blockStart = 0, blockLength = 0;
    auto bytesAt = [&](std::size_t offset, std::size_t length) -> const char* {
        // Reloads when the range lies outside the block held; the block is at least `length` long.
        // Null when the file ends before `length` bytes.
        if (offset < blockStart || offset + length > blockStart + blockLength)
        {
            block.resize(std::max(length, HeaderBlock));
            blockStart = offset;
            blockLength = file.ReadAt(offset, &block[0], block.size());
        }
        return offset + length <= blockStart + blockLength ? block.data() + (offset - blockStart) : nullptr;
    };

    std::vector<std::uint32_t> byOffset(_entries.size());
    for (std::size_t i = 0; i < byOffset.size(); ++i)
        byOffset[i] = static_cast<std::uint32_t>(i);
    // In offset order each header must begin exactly where the previous entry ended, the first at
    // 0.
    std::sort(byOffset.begin(), byOffset.end(),
              [this](std::uint32_t a, std::uint32_t b) { return _entries[a].localOffset < _entries[b].localOffset; });
    std::uint64_t expected = 0;
    for (const std::uint32_t i : byOffset)
    {
        const Entry& e = _entries[i];
        // Sizes after the data, or in zip64 fields, leave the local header unusable for finding
        // where the next entry begins.
        if (e.localOffset != expected || (e.flags & SizesAfterData) != 0 || e.compressedSize == Wide ||
            e.uncompressedSize == Wide)
            return false;
        const char* const local = bytesAt(e.localOffset, LocalSize + e.nameLength);
        if (!local || U32(local) != LocalSignature || U16(local + 6) != e.flags || U16(local + 8) != e.method ||
            U32(local + 18) != e.compressedSize || U32(local + 22) != e.uncompressedSize ||
            U16(local + 26) != e.nameLength ||
            std::memcmp(local + LocalSize, _names.data() + e.nameAt, e.nameLength) != 0)
            return false;
        // The local extra length may differ from the central one, so it is read here: at offset 0
        // with a 5-byte name, no extra and 100 compressed bytes, the next entry is expected at
        // 135.
        expected = e.localOffset + std::uint64_t(LocalSize) + e.nameLength + U16(local + 28) + e.compressedSize;
    }
    return expected == _directoryOffset;
}

} // namespace Tolmera::UpdateManager
