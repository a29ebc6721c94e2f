/*
 * Decides whether an archive's entries may be written under a destination, and readies the folders
 * for them. ZipLinkCheck walks each entry name from the destination one component at a time with
 * lstat, answering whether any existing component is a symbolic link. It remembers per folder
 * whether that folder exists, so later names under it skip the file system. ZipExtractionTree
 * needs its calls in order: AddFolders for every entry, then Check, which records the folders
 * already there, then AddFile, then Prepare, which makes folders and unlinks files.
 */
#include "updatemanager/src/transfer/ZipDestination.h"

#include "updatemanager/src/transfer/ShellQuote.h"
#include "updatemanager/src/transfer/TrustedFolder.h"

#include <boost/filesystem.hpp>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = boost::filesystem;

namespace Tolmera::UpdateManager
{

namespace
{

// The components of an entry name, without empty and "." ones.
std::vector<fs::path> NameParts(const std::string& name)
{
    std::vector<fs::path> parts;
    for (const auto& part : fs::path(name))
        if (!part.empty() && part != ".")
            parts.push_back(part);
    return parts;
}

// Reads errno as it is now, so it must be called straight after the failing system call, before
// anything else can overwrite errno.
boost::system::error_code SystemError()
{
    return boost::system::error_code(errno, boost::system::system_category());
}

} // namespace

bool ZipLinkCheck::PassesThroughLink(const std::string& name)
{
    fs::path current = _destination;
    const std::vector<fs::path> parts = NameParts(name);
    for (std::size_t i = 0; i < parts.size(); ++i)
    {
        current /= parts[i];
        // Every component but the last is a folder on the way; the last is the entry itself,
        // looked at each time and never cached.
        const bool folder = i + 1 < parts.size();
        if (folder)
        {
            const auto known = _folders.find(current.string());
            if (known != _folders.end())
            {
                // A folder cached as missing has nothing beneath it, so no link either: for "a/b"
                // then "a/c" with "a" absent, the second name returns here without an lstat.
                if (!known->second)
                    return false; // nothing further exists yet
                continue;
            }
        }
        struct stat st = {};
        const bool exists = ::lstat(current.c_str(), &st) == 0;
        if (exists && S_ISLNK(st.st_mode))
            return true;
        if (folder)
            _folders.emplace(current.string(), exists);
        if (!exists)
            return false;
    }
    return false;
}

ZipExtractionTree::ZipExtractionTree(const std::string& destination)
    : _destination(destination.empty() ? "." : destination)
{
}

void ZipExtractionTree::AddFolders(const std::string& name, bool isFolder)
{
    fs::path current = _destination;
    const std::vector<fs::path> parts = NameParts(name);
    for (std::size_t i = 0; i < parts.size(); ++i)
    {
        current /= parts[i];
        // For "a/b/f.txt" as a file this adds destination/a and destination/a/b; as a folder entry
        // its last component is added too.
        if (isFolder || i + 1 < parts.size())
            _folders.insert(current.string());
    }
}

std::string ZipExtractionTree::Check()
{
    std::string reason = CheckFolder(_destination);
    for (auto it = _folders.begin(); reason.empty() && it != _folders.end(); ++it)
        reason = CheckFolder(*it);
    return reason;
}

void ZipExtractionTree::AddFile(const std::string& name)
{
    const std::vector<fs::path> parts = NameParts(name);
    if (parts.empty())
        return;
    fs::path current = _destination;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
        current /= parts[i];
    // A file can already be there only when Check found its parent folder; a parent that Prepare
    // makes starts empty. A top-level file's parent is the destination itself.
    if (_existing.count(current.string()) != 0)
        _files.insert((current / parts.back()).string());
}

std::string ZipExtractionTree::Prepare() const
{
    std::string reason = MakeFolder(_destination, true);
    // Sorted, so that a folder comes before the folders inside it.
    for (auto it = _folders.begin(); reason.empty() && it != _folders.end(); ++it)
        reason = MakeFolder(*it, false);
    if (!reason.empty())
        return reason;
    for (const auto& file : _files)
    {
        struct stat st = {};
        // Missing paths and folders are left alone; unlink removes a link itself, not what it
        // points to.
        if (::lstat(file.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::unlink(file.c_str()) != 0)
            throw fs::filesystem_error("unlink", fs::path(file), SystemError());
    }
    return reason;
}

// "" when `folder` is missing or ours alone, else the folder and why not.
std::string ZipExtractionTree::FolderProblem(const std::string& folder, bool& exists)
{
    struct stat st = {};
    // Any lstat failure other than ENOENT counts as existing, so such a folder still goes through
    // the ownership check rather than being taken as absent.
    exists = !(::lstat(folder.c_str(), &st) != 0 && errno == ENOENT);
    if (!exists)
        return std::string(); // made by Prepare
    const std::string reason = UpdateManager::CheckFolder(folder, FolderRule::OursAlone);
    return reason.empty() ? reason : StreamQuoted(folder) + ": " + reason;
}

std::string ZipExtractionTree::CheckFolder(const std::string& folder)
{
    bool exists = false;
    std::string reason = FolderProblem(folder, exists);
    if (exists)
        _existing.insert(folder);
    return reason;
}

std::string ZipExtractionTree::MakeFolder(const std::string& folder, bool withParents)
{
    if (withParents && fs::path(folder).has_parent_path())
    {
        const fs::path parent = fs::path(folder).parent_path();
        struct stat st = {};
        if (::lstat(parent.c_str(), &st) != 0 && errno == ENOENT)
        {
            const std::string reason = MakeFolder(parent.string(), true);
            if (!reason.empty())
                return reason;
        }
    }
    // EEXIST is accepted, so a folder made meanwhile by someone else is caught by the check that
    // follows rather than by mkdir.
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        throw fs::filesystem_error("mkdir", fs::path(folder), SystemError());
    bool exists = false;
    return FolderProblem(folder, exists);
}

} // namespace Tolmera::UpdateManager
