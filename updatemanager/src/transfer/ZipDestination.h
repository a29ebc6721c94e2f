#pragma once

#include <boost/filesystem/path.hpp>

#include <map>
#include <set>
#include <string>

namespace Tolmera::UpdateManager
{

/// Whether writing an entry name under a destination would pass through a
/// symbolic link already there (which the extraction would follow out of
/// it). What is learnt of the folders on the way is kept, so that the many
/// entries of one folder cost one look at it.
class ZipLinkCheck
{
public:
    explicit ZipLinkCheck(const std::string& destination) : _destination(destination) {}

    bool PassesThroughLink(const std::string& name);

private:
    boost::filesystem::path _destination;
    std::map<std::string, bool> _folders; ///< folder on the way -> it exists (and is no link)
};

/// The folders and files that extracting an archive writes to under one
/// destination. Check() looks at what is already there before anything is
/// written; Prepare() then creates the missing folders (writable by us
/// alone) and removes the files already there, so that extraction creates
/// each file afresh instead of writing into one that someone else may hold
/// open or have linked elsewhere. Only the folders are kept for every
/// entry: a file can be there already only in a folder that Check() found.
class ZipExtractionTree
{
public:
    /// An empty destination is the current folder.
    explicit ZipExtractionTree(const std::string& destination);

    /// The folders on the way to `name` (and `name` itself when a folder).
    void AddFolders(const std::string& name, bool isFolder);

    /// "" when every existing folder on the way is ours alone, else the
    /// folder and why not.
    std::string Check();

    /// After Check(): the file `name`, when it may be there already.
    void AddFile(const std::string& name);

    /// Throws boost::filesystem::filesystem_error when a folder cannot be
    /// made or a file not be removed; the reason when a folder made
    /// meanwhile is not ours.
    std::string Prepare() const;

private:
    static std::string FolderProblem(const std::string& folder, bool& exists);
    std::string CheckFolder(const std::string& folder);
    static std::string MakeFolder(const std::string& folder, bool withParents);

    std::string _destination;
    std::set<std::string> _folders;
    std::set<std::string> _existing; ///< folders that Check() found there
    std::set<std::string> _files;    ///< files that may be there already
};

} // namespace Tolmera::UpdateManager
