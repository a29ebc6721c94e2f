#pragma once

#include <Poco/Zip/ZipLocalFileHeader.h>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/path.hpp>

#include <sys/types.h>

#include <optional>
#include <string>

namespace Tolmera::UpdateManager
{

class ZipCheckedEntries;

/// The modes of the files an extraction writes, each given as soon as the
/// library has written the file: the mode stored in the archive (as
/// ZipDirectory::StoredMode gives it), so that installed programs stay
/// executable, or else the one it was created with, less group and other
/// write, so that what is installed can be changed by its owner alone
/// whatever the umask. A file that already has its mode is left alone.
class ZipFileModes
{
public:
    /// `stored` gives the mode stored for each entry and must outlive this.
    ZipFileModes(const std::string& destination, const ZipCheckedEntries& stored);

    /// For the file the library has just written for `header`; after a
    /// failure, later files are left alone.
    void Give(const Poco::Zip::ZipLocalFileHeader& header);

    /// The first mode that could not be given.
    const std::optional<boost::filesystem::filesystem_error>& Failure() const { return _failure; }

private:
    boost::filesystem::path _destination;
    const ZipCheckedEntries& _stored;
    std::optional<mode_t> _created; ///< what the library creates files with, when known
    std::optional<boost::filesystem::filesystem_error> _failure;
};

} // namespace Tolmera::UpdateManager
