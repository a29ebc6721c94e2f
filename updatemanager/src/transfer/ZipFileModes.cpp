#include "updatemanager/src/transfer/ZipFileModes.h"

#include "updatemanager/src/transfer/ZipCheckedEntries.h"

#include <boost/filesystem/operations.hpp>

#include <fstream>

namespace fs = boost::filesystem;

namespace Tolmera::UpdateManager
{

namespace
{

// The mode that the extraction library gives a file it creates (0666 less
// the umask), when the process's status tells the umask; read without
// changing it, as other threads may be creating files meanwhile.
std::optional<mode_t> CreatedFileMode()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.rfind("Umask:", 0) != 0)
            continue;
        try
        {
            return static_cast<mode_t>(0666 & ~std::stoul(line.substr(6), nullptr, 8));
        }
        catch (const std::exception&)
        {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

} // namespace

ZipFileModes::ZipFileModes(const std::string& destination, const ZipCheckedEntries& stored)
    : _destination(destination), _stored(stored), _created(CreatedFileMode())
{
}

void ZipFileModes::Give(const Poco::Zip::ZipLocalFileHeader& header)
{
    if (!header.isFile() || _failure)
        return;
    const mode_t stored =
        header.getStartPos() < 0 ? mode_t(0) : _stored.ModeAt(static_cast<std::uint64_t>(header.getStartPos()));
    const fs::path path = _destination / header.getFileName();
    try
    {
        if (stored != 0 && (!_created || stored != *_created))
            fs::permissions(path, fs::perms(stored));
        else if (stored == 0 && !_created)
            fs::permissions(path, fs::remove_perms | fs::group_write | fs::others_write);
        else if (stored == 0 && (*_created & 022) != 0)
            fs::permissions(path, fs::perms(*_created & ~mode_t(022)));
    }
    catch (const fs::filesystem_error& e)
    {
        _failure = e;
    }
}

} // namespace Tolmera::UpdateManager
