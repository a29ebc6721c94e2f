#pragma once

#include <string>

namespace Tolmera::UpdateManager
{

/// The 17 states of a product (stored as an int in its Installer record).
enum ProductState : int
{
    Unknown = 0,
    UpToDate = 1,
    UpdateNeeded = 2,
    WaitingForOtherDownloads = 3,
    DownloadInProgress = 4,
    DownloadPaused = 5,
    DownloadInterrupted = 6,
    DownloadError = 7,
    InstallerAvailable = 8,
    InstallerStart = 9,
    InstallInProgress = 10,
    InstallComplete = 11,
    UninstallerStart = 12,
    UninstallInProgress = 13,
    UninstallComplete = 14,
    OsNotSupported = 15,
    Error = 16
};

/// The state's text; "<error state unknown>" for any other value.
std::string StateToString(int state);

/// DownloadInProgress, DownloadPaused, DownloadInterrupted or DownloadError.
bool IsDownloadState(int state);
/// InstallerStart, InstallInProgress or InstallComplete.
bool IsInstallState(int state);
/// UninstallerStart, UninstallInProgress or UninstallComplete.
bool IsUninstallState(int state);

} // namespace Tolmera::UpdateManager
