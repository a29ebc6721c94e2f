/*
 * Builds zip archives byte by byte from a list of entries. Each adder pushes one Entry, and each
 * modifier changes only the last one, doing nothing when the list is empty; calls chain through
 * the returned reference. Bytes lays out every local header with its data in order and, when
 * asked, the matching central directory records alongside. Write appends the
 * end-of-central-directory record, while LocalEntries keeps only the local part.
 */
#include "tests/support/ZipBuilder.h"

#include <Poco/Checksum.h>

#include <fstream>

namespace TestSupport
{

namespace
{

// Little-endian, as zip stores every number: 0x1234 becomes the bytes 0x34, 0x12.
void U16(std::string& out, unsigned v)
{
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
}

void U32(std::string& out, std::uint32_t v)
{
    // Low half first, so 0x11223344 is written as 44 33 22 11.
    U16(out, v & 0xffff);
    U16(out, v >> 16);
}

} // namespace

ZipBuilder& ZipBuilder::File(const std::string& name, const std::string& content, unsigned mode)
{
    // The Unix mode sits in the upper 16 bits of the external attributes, so mode 0755 gives
    // 0100755 << 16. The initializers follow Entry's field order, and sizesAfterData keeps its
    // default.
    _entries.push_back({name, content, (0100000u | mode) << 16, false, "", false, "", 0, "", false});
    return *this;
}

ZipBuilder& ZipBuilder::PlainFile(const std::string& name, const std::string& content)
{
    // Attributes 0 carry neither a Unix mode nor the DOS folder flag.
    _entries.push_back({name, content, 0, false, "", false, "", 0, "", false});
    return *this;
}

ZipBuilder& ZipBuilder::Link(const std::string& name, const std::string& target)
{
    // 0120000 marks a symbolic link; the target is stored as the entry's bytes, so the CRC and
    // sizes are those of the target text.
    _entries.push_back({name, target, (0120000u | 0777u) << 16, false, "", false, "", 0, "", false});
    return *this;
}

ZipBuilder& ZipBuilder::Folder(const std::string& name)
{
    // A folder is marked twice over: by the trailing slash and by the MS-DOS directory bit 0x10 in
    // the low byte.
    _entries.push_back({name + "/", "", ((040000u | 0755u) << 16) | 0x10u, false, "", false, "", 0, "", false});
    return *this;
}

ZipBuilder& ZipBuilder::CorruptLastChecksum()
{
    // Every bit of the real CRC is flipped, so the stored value differs from it whatever the
    // content.
    if (!_entries.empty())
        _entries.back().badCrc = true;
    return *this;
}

ZipBuilder& ZipBuilder::ListLastAs(const std::string& name)
{
    if (!_entries.empty())
        _entries.back().listedName = name;
    return *this;
}

ZipBuilder& ZipBuilder::UnlistLast()
{
    if (!_entries.empty())
        _entries.back().unlisted = true;
    return *this;
}

ZipBuilder& ZipBuilder::ListLastAgainAs(const std::string& name)
{
    if (!_entries.empty())
        _entries.back().alsoListedAs = name;
    return *this;
}

ZipBuilder& ZipBuilder::FolderCarrying(const std::string& name, const std::string& data, bool deflated)
{
    // The content stays empty, so the CRC and uncompressed size are those of no bytes, while the
    // compressed size is the length of `stored`: data plus 2 when deflated. 8 is the zip method
    // number for deflate and 0 for stored.
    Folder(name);
    _entries.back().method = deflated ? 8 : 0;
    _entries.back().stored = deflated ? std::string("\x03\x00", 2) + data : data;
    _entries.back().hasStored = true;
    return *this;
}

ZipBuilder& ZipBuilder::SizesAfterLastData()
{
    if (!_entries.empty())
        _entries.back().sizesAfterData = true;
    return *this;
}

std::string ZipBuilder::LocalEntries() const
{
    // Null directory pointers make Bytes skip every central record.
    return Bytes(nullptr, nullptr);
}

std::string ZipBuilder::Bytes(std::string* directory, unsigned* listed) const
{
    std::string data;
    for (const auto& e : _entries)
    {
        Poco::Checksum crc(Poco::Checksum::TYPE_CRC32);
        // The CRC is taken over `content`, never over the stored bytes.
        crc.update(e.content.data(), static_cast<unsigned>(e.content.size()));
        const std::uint32_t sum = e.badCrc ? crc.checksum() ^ 0xffffffffu : crc.checksum();
        // Position of this local header from the start of the data, which is also its offset in
        // the archive because Write puts the data first.
        const std::uint32_t offset = static_cast<std::uint32_t>(data.size());
        const std::string& stored = e.hasStored ? e.stored : e.content;
        const auto size = static_cast<std::uint32_t>(e.content.size());
        const auto storedSize = static_cast<std::uint32_t>(stored.size());

        // Flag bit 3 tells readers to take the CRC and sizes from the descriptor after the data;
        // the directory record carries the same flags.
        const unsigned flags = e.sizesAfterData ? 0x0008 : 0;
        const bool inHeader = !e.sizesAfterData;
        U32(data, 0x04034b50);
        U16(data, 20);       // version needed
        U16(data, flags);    // sizes after the data, or none
        U16(data, e.method); // stored or deflated
        U16(data, 0);        // time
        U16(data, 0x21);     // date
        // Zeros here when the descriptor carries the values.
        U32(data, inHeader ? sum : 0);
        U32(data, inHeader ? storedSize : 0);
        U32(data, inHeader ? size : 0);
        U16(data, static_cast<unsigned>(e.name.size()));
        U16(data, 0);
        data += e.name;
        data += stored;
        if (e.sizesAfterData)
        {
            U32(data, 0x08074b50);
            U32(data, sum);
            U32(data, storedSize);
            U32(data, size);
        }

        // An unlisted entry keeps its local header and data but gets no directory record and adds
        // nothing to the count.
        if (e.unlisted || !directory)
            continue;
        // One record under listedName (or the entry's own name when that is empty) and, only when
        // alsoListedAs is set, a second record with the same offset.
        for (const std::string* listedName : {&e.listedName, &e.alsoListedAs})
        {
            if (listedName == &e.alsoListedAs && e.alsoListedAs.empty())
                break;
            const std::string& name = listedName->empty() ? e.name : *listedName;
            // `listed` counts records, not entries: an entry listed again adds 2.
            ++*listed;
            U32(*directory, 0x02014b50);
            U16(*directory, (3u << 8) | 20u); // made on Unix
            U16(*directory, 20);
            U16(*directory, flags);
            U16(*directory, e.method);
            U16(*directory, 0);
            U16(*directory, 0x21);
            U32(*directory, sum);
            U32(*directory, storedSize);
            U32(*directory, size);
            U16(*directory, static_cast<unsigned>(name.size()));
            // Extra field length, comment length, disk number and internal attributes are all
            // zero.
            U16(*directory, 0);
            U16(*directory, 0);
            U16(*directory, 0);
            U16(*directory, 0);
            // The Unix mode and folder bit set by the adder.
            U32(*directory, e.attributes);
            U32(*directory, offset);
            *directory += name;
        }
    }
    return data;
}

bool ZipBuilder::Write(const std::string& path) const
{
    unsigned listed = 0;
    std::string directory;
    const std::string data = Bytes(&directory, &listed);
    std::string end;
    U32(end, 0x06054b50);
    // Both disk numbers are 0, so the records on this disk and the total are the same count.
    U16(end, 0);
    U16(end, 0);
    U16(end, listed);
    U16(end, listed);
    U32(end, static_cast<std::uint32_t>(directory.size()));
    // The directory starts right where the data ends.
    U32(end, static_cast<std::uint32_t>(data.size()));
    U16(end, 0);

    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data << directory << end;
    // True when the stream reported no error while opening and writing.
    return static_cast<bool>(out);
}

} // namespace TestSupport
