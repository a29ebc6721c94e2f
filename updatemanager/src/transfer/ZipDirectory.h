#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Tolmera::UpdateManager
{

class ArchiveFile;
class ZipCheckedEntries;

/// The entries of a zip archive held in memory, as its central directory
/// lists them: for each its name, whether it is a folder and the Unix mode
/// stored for it. The names lie in one block, and each entry takes a small
/// record of fixed size, so that even an archive of many entries costs
/// little memory.
class ZipDirectory
{
public:
    /// Reads the central directory of the archive `file` (its tail and the
    /// directory, one read each).
    /// Empty when there is no end record, or the directory it points to
    /// lies outside the archive; a directory that ends early keeps the
    /// entries read up to there.
    static std::optional<ZipDirectory> Read(const ArchiveFile& file);

    std::size_t Count() const { return _entries.size(); }
    std::string_view Name(std::size_t i) const;
    /// A name ending in "/" that holds no data, as the archive library reads it.
    bool IsFolder(std::size_t i) const;
    /// Where the central directory begins: the end of the entries.
    std::uint64_t EntriesEnd() const { return _directoryOffset; }
    /// Entry i of the entries in byte order of their names.
    std::size_t ByName(std::size_t i) const { return _byName[i]; }

    /// The Unix permission bits stored for the regular file `name` (the high
    /// half of its external attributes when it was made on Unix), without
    /// group and other write and without set-user-id, set-group-id and
    /// sticky; 0 when none is stored.
    mode_t StoredMode(std::string_view name) const;

    /// Every entry by its local header, with its stored mode, for an archive
    /// whose local headers match the directory: what the extraction needs
    /// once the names have been checked.
    ZipCheckedEntries CheckedEntries() const;

    /// The first folder entry (IsFolder) that stores other bytes than the
    /// archive library skips as its data (FolderCarriesData); nothing when
    /// there is none.
    std::optional<std::size_t> FolderWithData() const;

    /// Whether an archive reader walking the local headers from the start
    /// meets exactly these entries, one after the other: each local header
    /// at the offset the directory gives, with the same name, flags, method
    /// and sizes, nothing between two entries, the last one ending where the
    /// directory begins, nothing between the directory and its end record or
    /// after the end record's comment, and no name twice. Entries whose sizes follow their
    /// data, or that need 64-bit fields, do not count as matching.
    bool MatchesLocalHeaders(const ArchiveFile& file) const;

private:
    struct Entry
    {
        std::uint32_t nameAt = 0;
        std::uint16_t nameLength = 0;
        std::uint16_t flags = 0;
        std::uint16_t method = 0;
        mode_t mode = 0;
        std::uint32_t localOffset = 0;
        std::uint32_t compressedSize = 0;
        std::uint32_t uncompressedSize = 0;
    };

    std::string _names;
    std::vector<Entry> _entries;
    std::vector<std::uint32_t> _byName;
    std::uint64_t _directoryOffset = 0;
    /// Every record that the end record counts was read, the directory ends
    /// at the end record, and the end record's comment ends the archive.
    bool _complete = false;
};

} // namespace Tolmera::UpdateManager
