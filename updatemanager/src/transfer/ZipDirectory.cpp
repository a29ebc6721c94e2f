#include "updatemanager/src/transfer/ZipDirectory.h"

#include "updatemanager/src/transfer/MappedInputStream.h"

#include <algorithm>
#include <cstring>

#include <sys/stat.h>

namespace Tolmera::UpdateManager
{

namespace
{

constexpr std::uint32_t EndSignature = 0x06054b50;
constexpr std::uint32_t CentralSignature = 0x02014b50;
constexpr std::uint32_t LocalSignature = 0x04034b50;
constexpr std::size_t EndSize = 22;
constexpr std::size_t CentralSize = 46;
constexpr std::size_t LocalSize = 30;
constexpr std::size_t MaxComment = 65535;
constexpr unsigned UnixHost = 3;
constexpr std::uint16_t SizesAfterData = 0x0008;
constexpr std::uint32_t Wide = 0xffffffffu;
/// How far the walk of the local headers goes before it releases the pages behind.
constexpr std::size_t ReleaseStep = 2u << 20;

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

std::optional<ZipDirectory> ZipDirectory::Read(const MappedFile& file)
{
    std::optional<ZipDirectory> directory = ReadFrom(file.Data(), file.Size());
    file.Release(0, file.Size());
    return directory;
}

std::optional<ZipDirectory> ZipDirectory::ReadFrom(const char* data, std::size_t size)
{
    if (!data || size < EndSize)
        return std::nullopt;
    // The end record is the last one in the archive's tail; a comment may follow it.
    const std::size_t tailStart = size - std::min(size, EndSize + MaxComment);
    std::size_t end = std::string::npos;
    for (std::size_t i = size - EndSize + 1; i-- > tailStart;)
    {
        if (U32(data + i) == EndSignature)
        {
            end = i;
            break;
        }
    }
    if (end == std::string::npos)
        return std::nullopt;
    const unsigned total = U16(data + end + 10);
    const std::uint32_t directorySize = U32(data + end + 12);
    const std::uint32_t directoryOffset = U32(data + end + 16);
    if (directoryOffset == Wide || static_cast<std::uint64_t>(directoryOffset) + directorySize > size)
        return std::nullopt;

    ZipDirectory directory;
    directory._directoryOffset = directoryOffset;
    directory._entries.reserve(total);
    const char* const records = data + directoryOffset;
    std::size_t at = 0;
    while (at + CentralSize <= directorySize && U32(records + at) == CentralSignature)
    {
        const char* const record = records + at;
        const std::size_t nameLength = U16(record + 28);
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
        const auto mode = static_cast<mode_t>(U32(record + 38) >> 16);
        if (host == UnixHost && S_ISREG(mode) && (mode & 0777) != 0)
            entry.mode = mode & 0755;
        directory._names.append(record + CentralSize, nameLength);
        directory._entries.push_back(entry);
        at = next;
    }
    // Nothing may hide between the directory and the end record, or after
    // the end record's comment: a reader walking the archive would meet it.
    directory._complete = at == directorySize && directory._entries.size() == total &&
                          static_cast<std::uint64_t>(directoryOffset) + directorySize == end &&
                          end + EndSize + U16(data + end + 20) == size;
    directory._names.shrink_to_fit();
    directory._entries.shrink_to_fit();

    directory._byName.resize(directory._entries.size());
    for (std::size_t i = 0; i < directory._byName.size(); ++i)
        directory._byName[i] = static_cast<std::uint32_t>(i);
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
    if (it == _byName.begin() || Name(*(it - 1)) != name)
        return 0;
    return _entries[*(it - 1)].mode;
}

bool ZipDirectory::MatchesLocalHeaders(const MappedFile& file) const
{
    std::size_t released = 0;
    const bool matches = MatchLocalHeaders(file.Data(), file.Size(), [&](std::size_t offset) {
        if (offset - released >= ReleaseStep)
        {
            file.Release(released, offset - released);
            released = offset / ReleaseStep * ReleaseStep;
        }
    });
    file.Release(released, file.Size() - released);
    return matches;
}

bool ZipDirectory::MatchLocalHeaders(const char* data, std::size_t size,
                                     const std::function<void(std::size_t)>& reached) const
{
    if (!_complete)
        return false;
    for (std::size_t i = 1; i < _byName.size(); ++i)
        if (Name(_byName[i - 1]) == Name(_byName[i]))
            return false;
    if (_entries.empty())
        return _directoryOffset == 0;

    std::vector<std::uint32_t> byOffset(_entries.size());
    for (std::size_t i = 0; i < byOffset.size(); ++i)
        byOffset[i] = static_cast<std::uint32_t>(i);
    std::sort(byOffset.begin(), byOffset.end(),
              [this](std::uint32_t a, std::uint32_t b) { return _entries[a].localOffset < _entries[b].localOffset; });
    std::uint64_t expected = 0;
    for (const std::uint32_t i : byOffset)
    {
        const Entry& e = _entries[i];
        if (e.localOffset != expected || (e.flags & SizesAfterData) != 0 || e.compressedSize == Wide ||
            e.uncompressedSize == Wide || e.localOffset + std::uint64_t(LocalSize) > size)
            return false;
        reached(e.localOffset);
        const char* const local = data + e.localOffset;
        if (U32(local) != LocalSignature || U16(local + 6) != e.flags || U16(local + 8) != e.method ||
            U32(local + 18) != e.compressedSize || U32(local + 22) != e.uncompressedSize ||
            U16(local + 26) != e.nameLength)
            return false;
        const std::uint64_t nameEnd = e.localOffset + std::uint64_t(LocalSize) + e.nameLength;
        if (nameEnd > size || std::memcmp(local + LocalSize, _names.data() + e.nameAt, e.nameLength) != 0)
            return false;
        expected = nameEnd + U16(local + 28) + e.compressedSize;
    }
    return expected == _directoryOffset;
}

} // namespace Tolmera::UpdateManager
