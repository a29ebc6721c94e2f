/*
 * Defines the product type names and maps ProductState values to their text and to the download,
 * install and uninstall groups, each group being a contiguous range of the enum.
 */
#include "updatemanager/src/ProductState.h"

#include "updatemanager/src/ProductKey.h"

namespace Tolmera::UpdateManager
{

const std::string ResourceTypeSoft = "soft";
const std::string ResourceTypeFirmware = "firmware";
const std::string ResourceTypeManual = "manual";

std::string StateToString(int state)
{
    // The texts follow the enum order, with the index equal to the state value, so a state added
    // to the enum needs its text inserted at the same position.
    static const char* const Texts[] = {"unknown",
                                        "up-to-date",
                                        "update needed",
                                        "waiting for other downloads",
                                        "download in progress",
                                        "download paused",
                                        "download interrupted",
                                        "download error",
                                        "installer available",
                                        "installer start",
                                        "install in progress",
                                        "install complete",
                                        "uninstaller start",
                                        "uninstall in progress",
                                        "uninstall complete",
                                        "latest update doesn't support this OS",
                                        "error"};
    // 16 is the last index of the 17 texts; a negative or larger value gets the fallback instead
    // of reading past the array.
    if (state < 0 || state > 16)
        return "<error state unknown>";
    return Texts[state];
}

bool IsDownloadState(int state)
{
    // This range test relies on the four download states being consecutive, 4 to 7; the other two
    // tests rely on 9 to 11 and 12 to 14 in the same way.
    return state >= DownloadInProgress && state <= DownloadError;
}

bool IsInstallState(int state)
{
    return state >= InstallerStart && state <= InstallComplete;
}

bool IsUninstallState(int state)
{
    return state >= UninstallerStart && state <= UninstallComplete;
}

} // namespace Tolmera::UpdateManager
