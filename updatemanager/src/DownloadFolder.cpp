/*
 * Guards the download folder and the files in it; each check returns "" when the path may be used
 * and otherwise a reason text. Both folder checks pass the path to CheckFolder and differ only in
 * the rule they give it: OursNarrowed for SecureDownloadFolder, Ours for CheckDownloadFolder.
 * CreatePrivateFolder makes one folder level with mode 0700, and CheckDownloadFile and
 * IsInsideFolder vet the entries inside the folder.
 */
#include "updatemanager/src/DownloadFolder.h"

#include "basictools/Paths.h"
#include "updatemanager/src/transfer/TrustedFolder.h"

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/path.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Tolmera::UpdateManager
{

namespace
{

std::string ErrnoText(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

} // namespace

bool CreatePrivateFolder(const std::string& folder)
{
    // The umask can only narrow the mode further, never widen it.
    if (::mkdir(folder.c_str(), 0700) == 0)
        return true;
    // Something already at that path is reported as false rather than thrown, leaving the caller
    // to check what is there.
    if (errno == EEXIST)
        return false;
    throw boost::filesystem::filesystem_error("boost::filesystem::create_directory", boost::filesystem::path(folder),
                                              boost::system::error_code(errno, boost::system::system_category()));
}

std::string SecureDownloadFolder(const std::string& folder)
{
    return CheckFolder(folder, FolderRule::OursNarrowed);
}

std::string CheckDownloadFolder(const std::string& folder)
{
    return CheckFolder(folder, FolderRule::Ours);
}

std::string CheckDownloadFile(const std::string& path)
{
    struct stat st = {};
    // lstat rather than stat, so a symbolic link is seen as itself and not followed; a missing
    // file (ENOENT) yields "" because the file may be absent.
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? std::string() : ErrnoText("it cannot be examined");
    if (S_ISLNK(st.st_mode))
        return "it is a symbolic link";
    if (!S_ISREG(st.st_mode))
        return "it is not a regular file";
    // Compared with the effective user id, the one whose rights the process acts with.
    if (st.st_uid != ::geteuid())
        return "it belongs to another user";
    return std::string();
}

bool IsInsideFolder(const std::string& path, const std::string& folder)
{
    if (!NamesAFile(path))
        return false;
    // For example, "/tmp/x/f" inside "/tmp/x" is true, and "/tmp/x/sub/f" is false.
    return boost::filesystem::path(path).parent_path() == boost::filesystem::path(folder);
}

} // namespace Tolmera::UpdateManager
