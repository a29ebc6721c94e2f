/*
 * Moves an existing download folder aside for a test's lifetime, then removes whatever the test
 * left and puts the original back.
 */
#include "tests/support/DownloadFolderGuard.h"

#include <boost/filesystem.hpp>

#include <unistd.h>

namespace fs = boost::filesystem;

namespace TestSupport
{

const char* const DownloadFolderPath = "/tmp/Tolmera";

namespace
{

// symlink_status looks at a link itself, so a link is removed alone, never what it points to;
// errors are ignored.
void RemoveEntry(const fs::path& path)
{
    boost::system::error_code ec;
    const fs::file_status st = fs::symlink_status(path, ec);
    if (ec || !fs::exists(st))
        return;
    if (fs::is_symlink(st))
        fs::remove(path, ec);
    else
        fs::remove_all(path, ec);
}

} // namespace

DownloadFolderGuard::DownloadFolderGuard()
{
    boost::system::error_code ec;
    if (fs::exists(fs::symlink_status(DownloadFolderPath, ec)))
    {
        // The process id in the name keeps concurrent test processes from picking the same aside
        // name.
        _saved = std::string(DownloadFolderPath) + ".saved-" + std::to_string(::getpid());
        fs::rename(DownloadFolderPath, _saved);
    }
}

DownloadFolderGuard::~DownloadFolderGuard()
{
    RemoveEntry(DownloadFolderPath);
    if (!_saved.empty())
    {
        boost::system::error_code ec;
        fs::rename(_saved, DownloadFolderPath, ec);
    }
}

} // namespace TestSupport
