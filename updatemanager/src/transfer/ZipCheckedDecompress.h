#pragma once

#include "updatemanager/src/transfer/ZipCheckedEntries.h"

#include <Poco/Zip/Decompress.h>

#include <istream>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace Tolmera::UpdateManager
{

/// Thrown out of ZipCheckedDecompress::decompressAllFiles() when an entry
/// was refused (and logged); what the extraction wrote before stays.
class ZipEntryRefused : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// The archive library's extraction of all entries, each checked at the
/// moment the library meets it, before anything of it is written, by the
/// rules the checks before extraction applied to it: it must be one of the
/// entries those checks met (by the offset of its local header), its name
/// must be safe (NameRefusal), a folder entry must not carry data, no folder
/// on its way may be a link or other than ours alone, and a file already
/// where it goes (a link included) is removed first. A refusal is logged
/// ("Refusing to extract" the name "from" the archive and why, category
/// "install") and ends the extraction with ZipEntryRefused. The library's
/// map of what it wrote (mapping()) stays empty; its EOk event still tells
/// each file.
class ZipCheckedDecompress : public Poco::Zip::Decompress
{
public:
    /// `checked` must outlive this.
    ZipCheckedDecompress(std::istream& in, const std::string& destination, const std::string& archivePath,
                         const ZipCheckedEntries& checked);

    bool handleZipEntry(std::istream& zipStream, const Poco::Zip::ZipLocalFileHeader& hdr) override;

private:
    /// Why the entry may not be written, or "".
    std::string Refusal(const Poco::Zip::ZipLocalFileHeader& hdr);
    /// Why `folder` on an entry's way may not be written into, or "".
    std::string FolderRefusal(const std::string& folder);

    std::string _destination;
    std::string _archivePath;
    const ZipCheckedEntries& _checked;
    std::unordered_set<std::string> _folders; ///< folders on the way found ours alone
};

} // namespace Tolmera::UpdateManager
