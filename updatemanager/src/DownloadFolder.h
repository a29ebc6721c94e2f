#pragma once

#include <string>

namespace Tolmera::UpdateManager
{

/// Guards of the shared download folder.
///
/// The folder lies in the world-writable temporary folder and what is
/// downloaded into it is later installed with root rights, so another local
/// user must be able neither to plant a file there nor to swap the folder or
/// a file in it for a link. Every function returns "" when the path may be
/// used and otherwise the reason why not, ready to be appended to a log line.

/// Creates one folder level with owner-only permissions, as
/// boost::filesystem::create_directory does otherwise: false when something
/// already exists there, a boost::filesystem::filesystem_error on failure.
bool CreatePrivateFolder(const std::string& folder);

/// Makes sure `folder` is a real folder (not a symbolic link) that belongs to
/// this process's user and that only that user may enter; a folder of ours
/// that others may enter is narrowed to owner-only.
std::string SecureDownloadFolder(const std::string& folder);

/// Checks that `folder` is a real folder of this process's user, without
/// changing anything; its permissions are not looked at.
std::string CheckDownloadFolder(const std::string& folder);

/// Checks a file inside the download folder: it may be missing; when present
/// it must be a regular file of this process's user and not a symbolic link.
std::string CheckDownloadFile(const std::string& path);

/// Whether `path` names an entry directly inside `folder`: its parent is the
/// folder and it names a file (NamesAFile: a file name that is neither empty
/// nor "." nor "..", and no control byte).
bool IsInsideFolder(const std::string& path, const std::string& folder);

} // namespace Tolmera::UpdateManager
