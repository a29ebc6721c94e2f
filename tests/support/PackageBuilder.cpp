/*
 * Builds a tar package whose first member is the platform's package-marker file, written with the
 * content "1\n" into a temporary folder. The folder's contents follow the marker. Returns true
 * only when tar exits with 0.
 */
#include "tests/support/PackageBuilder.h"

#include "platform/Process.h"
#include "platform/SystemCommands.h"
#include "tests/support/TempDir.h"

namespace TestSupport
{

bool MakePackage(const std::string& folder, const std::string& package)
{
    const TempDir markerDir;
    const std::string marker = Tolmera::Platform::PackageMarkerName();
    markerDir.Write(marker, "1\n");
    // The marker first, then the folder's contents.
    return Tolmera::Platform::RunProgram(
               {"/bin/tar", "-cf", package, "-C", markerDir.Path(), marker, "-C", folder, "."}, true) == 0;
}

} // namespace TestSupport
