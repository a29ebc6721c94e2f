#include "updatemanager/src/transfer/MountPointNames.h"

#include "basictools/CLog.h"
#include "basictools/FolderListing.h"
#include "platform/SystemCommands.h"
#include "updatemanager/src/transfer/DiskImage.h"
#include "updatemanager/src/transfer/ShellQuote.h"

#include <boost/filesystem.hpp>

#include <cstring>
#include <string>
#include <vector>

namespace fs = boost::filesystem;

namespace Tolmera::UpdateManager
{

namespace
{

const char* const Category = LogCategory::Install;
const char* const LockSuffix = ".lock";

// The number of a mount point name (0 for the base itself), or -1 when
// `name` is no mount point name.
long MountPointNumber(const std::string& name, const std::string& base)
{
    if (name == base)
        return 0;
    const std::string prefix = base + "-";
    if (name.size() <= prefix.size() || name.size() > prefix.size() + 9 ||
        name.compare(0, prefix.size(), prefix) != 0 ||
        name.find_first_not_of("0123456789", prefix.size()) != std::string::npos || name[prefix.size()] == '0')
        return -1;
    return std::stol(name.substr(prefix.size()));
}

} // namespace

MountPointNames::MountPointNames(const TrustedFolder& folder)
    : _folder(folder), _base(fs::path(Platform::MountPointBase()).filename().string())
{
}

std::string MountPointNames::Choose(MountPointLock& lock)
{
    for (unsigned n = 0; n < MaxMountPoints; ++n)
    {
        const std::string candidate = n == 0 ? _base : _base + "-" + std::to_string(n);
        const MountPointLock::Claim claim = lock.Take(_folder, candidate);
        if (claim == MountPointLock::Claim::Busy)
            continue;
        // Whatever keeps this lock from us (no space, no descriptor left)
        // keeps the others too; a name used without its lock could be
        // another install's at the same time. In a folder that only root
        // may write to, as the system's own are, no lock file can ever be
        // made by us: there the name goes by whether it exists.
        if (claim == MountPointLock::Claim::Unavailable && _folder.WeMayWrite())
        {
            Logger().Log(Category, LogLevel::Error, "Cannot take the lock of ", StreamQuoted(_folder / candidate), ": ",
                         lock.Error());
            return std::string();
        }
        if (claim == MountPointLock::Claim::Refused)
        {
            Logger().Log(Category, LogLevel::Warning, "Passing over ", StreamQuoted(_folder / candidate),
                         ": its lock file is not a regular file of ours");
            continue;
        }
        if (!_folder.Has(candidate))
            return candidate;
        if (claim == MountPointLock::Claim::LeftBehind)
        {
            Logger().Log(Category, LogLevel::Info, "Detaching ", StreamQuoted(_folder / candidate),
                         ", left mounted by a process that no longer runs");
            UnmountAt(_folder, candidate);
            if (!_folder.Has(candidate))
                return candidate;
        }
        lock.ReleaseRemovingOwnFile();
    }
    Logger().Log(Category, LogLevel::Error, "No mount point is free in ", StreamQuoted(_folder.Path()), ": the first ",
                 MaxMountPoints, " names are all taken");
    return std::string();
}

// A process that was killed beside other installs may have left a mount
// point above the one in use, which no later install would reach while the
// lower names are free.
void MountPointNames::DetachLeftBehind(const std::string& inUse)
{
    const long inUseNumber = MountPointNumber(inUse, _base);
    std::vector<std::string> entries;
    int error = 0;
    if (!FolderListing::All(_folder.Fd(), entries, error))
    {
        Logger().Log(Category, LogLevel::Warning, "Cannot look for mount points left behind in ",
                     StreamQuoted(_folder.Path()), ": ", std::strerror(error));
        return;
    }
    try
    {
        for (const auto& entry : entries)
        {
            const std::size_t suffix = std::char_traits<char>::length(LockSuffix);
            if (entry.size() <= suffix || entry.compare(entry.size() - suffix, suffix, LockSuffix) != 0)
                continue;
            const std::string name = entry.substr(0, entry.size() - suffix);
            if (MountPointNumber(name, _base) <= inUseNumber)
                continue;
            MountPointLock lock;
            if (lock.Take(_folder, name) != MountPointLock::Claim::LeftBehind)
            {
                lock.ReleaseRemovingOwnFile();
                continue;
            }
            if (!_folder.Has(name))
                continue; // only its lock file was left: it goes with the release
            Logger().Log(Category, LogLevel::Info, "Detaching ", StreamQuoted(_folder / name),
                         ", left mounted by a process that no longer runs");
            UnmountAt(_folder, name);
        }
    }
    catch (const fs::filesystem_error& e)
    {
        Logger().Log(Category, LogLevel::Warning, "Cannot look for mount points left behind in ",
                     StreamQuoted(_folder.Path()), ": ", e.what());
    }
}

} // namespace Tolmera::UpdateManager
