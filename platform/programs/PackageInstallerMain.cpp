// Stand-in package installer. A package is a tar archive of the files to
// install, relative to the target volume, whose first member is the marker
// file PackageMarkerName():
//   installer [-verboseR] -target VOLUME -pkg PACKAGE
// unpacks PACKAGE (without its marker) under VOLUME, put under
// "TOLMERA_INSTALL_ROOT" when that is set, so that tests never write into
// the real "/". Any other file, a disk image included, is refused.

#include "platform/Process.h"
#include "platform/SystemCommands.h"

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

namespace fs = boost::filesystem;

namespace
{

// Whether the archive's first header names the marker as a regular file.
bool IsPackage(const std::string& path)
{
    char header[512] = {};
    std::ifstream in(path, std::ios::binary);
    if (!in.read(header, sizeof header))
        return false;
    const std::string name(header, ::strnlen(header, 100));
    const char type = header[156];
    return std::string(header + 257, 5) == "ustar" && (type == '0' || type == '\0') &&
           name == Tolmera::Platform::PackageMarkerName();
}

} // namespace

int main(int argc, char** argv)
{
    std::string target, package;
    bool verbose = false;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a == "-verboseR" || a == "-verbose")
            verbose = true;
        else if (a == "-target" && i + 1 < argc)
            target = argv[++i];
        else if (a == "-pkg" && i + 1 < argc)
            package = argv[++i];
        else
        {
            std::cerr << "installer: unknown option " << a << "\n";
            return 2;
        }
    }
    if (target.empty() || package.empty())
    {
        std::cerr << "usage: installer [-verboseR] -target VOLUME -pkg PACKAGE\n";
        return 2;
    }
    const char* root = std::getenv("TOLMERA_INSTALL_ROOT");
    const fs::path destination = fs::path(root && *root ? root : "") / target;
    boost::system::error_code ec;
    if (!fs::is_regular_file(package, ec))
    {
        std::cerr << "installer: no package " << package << "\n";
        return 1;
    }
    if (!IsPackage(package))
    {
        std::cerr << "installer: " << package << " is not a package\n";
        return 1;
    }
    fs::create_directories(destination, ec);
    if (verbose)
        std::cout << "installer: Package name is " << fs::path(package).filename().string() << "\n"
                  << "installer: Installing at base path " << destination.string() << "\n";
    const int status =
        Tolmera::Platform::RunProgram({"/bin/tar", "-xf", package, "-C", destination.string(), "--no-same-owner",
                                       "--anchored", "--exclude=" + Tolmera::Platform::PackageMarkerName()});
    if (verbose)
        std::cout << (status == 0 ? "installer: The install was successful.\n" : "installer: The install failed.\n");
    return status == 0 ? 0 : 1;
}
