#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace TestSupport
{

/// Writes small zip archives (stored, no compression) with exactly the
/// entries a test needs, including ones a normal tool would refuse to make:
/// escaping names, links, wrong checksums, given Unix modes.
class ZipBuilder
{
public:
    /// A regular file entry with Unix mode `mode` (0100000 | mode is stored).
    ZipBuilder& File(const std::string& name, const std::string& content, unsigned mode = 0644);
    /// A regular file entry without Unix attributes (as archives made
    /// elsewhere have): its mode is left to the extraction.
    ZipBuilder& PlainFile(const std::string& name, const std::string& content);
    /// A symbolic link entry whose content is the link's target.
    ZipBuilder& Link(const std::string& name, const std::string& target);
    /// A folder entry ("name/").
    ZipBuilder& Folder(const std::string& name);
    /// Stores a wrong CRC for the last entry added.
    ZipBuilder& CorruptLastChecksum();
    /// The central directory names the last entry added `name`; its local
    /// header keeps the name it was added with.
    ZipBuilder& ListLastAs(const std::string& name);
    /// Leaves the last entry added out of the central directory: only its
    /// local header and data are in the archive.
    ZipBuilder& UnlistLast();
    /// A second central directory record for the last entry added, under
    /// `name`, pointing at the same local header.
    ZipBuilder& ListLastAgainAs(const std::string& name);
    /// A folder entry ("name/", no uncompressed bytes) whose stored bytes are
    /// `data`: compressed size and method (stored, or deflated with `data`
    /// after the empty deflate stream 03 00) agree in its local header and
    /// its directory record.
    ZipBuilder& FolderCarrying(const std::string& name, const std::string& data, bool deflated);

    /// The last entry added gives its CRC and sizes after its data, in a
    /// descriptor (with its signature), as archives written to a stream do;
    /// its local header holds zeros there.
    ZipBuilder& SizesAfterLastData();

    /// The local headers and data of the entries, without directory: what
    /// another archive may carry inside an entry.
    std::string LocalEntries() const;

    /// Writes the archive; true on success.
    bool Write(const std::string& path) const;

private:
    struct Entry
    {
        std::string name;
        std::string content;
        std::uint32_t attributes = 0;
        bool badCrc = false;
        std::string listedName; ///< "" lists it by its name
        bool unlisted = false;
        std::string alsoListedAs; ///< "" lists it once
        std::uint16_t method = 0;
        std::string stored; ///< the bytes stored when other than `content`
        bool hasStored = false;
        bool sizesAfterData = false;
    };
    std::string Bytes(std::string* directory, unsigned* listed) const;
    std::vector<Entry> _entries;
};

} // namespace TestSupport
