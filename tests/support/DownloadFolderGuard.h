#pragma once

#include <string>

namespace TestSupport
{

/// The engine's fixed download folder.
extern const char* const DownloadFolderPath;

/// Gives a test the fixed download folder to itself and leaves it as it was
/// found: an existing folder (or link) is moved aside for the test's time and
/// put back afterwards; whatever the test left there is removed (a link
/// itself, never what it points to). Tests using it hold the CTest resource
/// lock "tmp_tolmera".
class DownloadFolderGuard
{
public:
    DownloadFolderGuard();
    ~DownloadFolderGuard();
    DownloadFolderGuard(const DownloadFolderGuard&) = delete;
    DownloadFolderGuard& operator=(const DownloadFolderGuard&) = delete;

private:
    std::string _saved;
};

} // namespace TestSupport
