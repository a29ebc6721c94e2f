#pragma once

#include <Poco/Zip/SkipCallback.h>

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace Tolmera::UpdateManager
{

/// The entries that the archive library meets walking an archive's local
/// headers from its start, read as its extraction reads them: after a
/// folder entry it goes on where the extraction does (past the bytes it
/// skips for a folder, FolderDataSkipped), not past the folder's stated
/// compressed size, so that whatever the extraction would meet there is
/// met here too.
class ZipLocalWalk : public Poco::Zip::SkipCallback
{
public:
    struct Entry
    {
        std::uint64_t offset = 0; ///< of its local header
        std::string name;
        bool folder = false;
        bool carriesData = false; ///< a folder storing more than the library skips
    };

    /// Walks `in` from its start to its end. Throws what the library throws
    /// on an archive it cannot read; Entries() then holds those met so far.
    void Walk(std::istream& in);

    const std::vector<Entry>& Entries() const { return _entries; }

    bool handleZipEntry(std::istream& zipStream, const Poco::Zip::ZipLocalFileHeader& hdr) override;

private:
    std::vector<Entry> _entries;
};

} // namespace Tolmera::UpdateManager
