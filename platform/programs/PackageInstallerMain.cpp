// Stand-in package installer. A package is a tar archive of the files to
// install, relative to the target volume:
//   installer [-verboseR] -target VOLUME -pkg PACKAGE
// unpacks PACKAGE under VOLUME, put under "TOLMERA_INSTALL_ROOT" when that is
// set, so that tests never write into the real "/".

#include "platform/Process.h"

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <iostream>
#include <string>

namespace fs = boost::filesystem;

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
    fs::create_directories(destination, ec);
    if (verbose)
        std::cout << "installer: Package name is " << fs::path(package).filename().string() << "\n"
                  << "installer: Installing at base path " << destination.string() << "\n";
    const int status = Tolmera::Platform::RunProgram(
        {"/bin/tar", "-xf", package, "-C", destination.string(), "--no-same-owner"});
    if (verbose)
        std::cout << (status == 0 ? "installer: The install was successful.\n" : "installer: The install failed.\n");
    return status == 0 ? 0 : 1;
}
