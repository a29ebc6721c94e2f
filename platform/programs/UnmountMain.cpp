// Stand-in unmount: "umount [-f] FOLDER" detaches a folder attached by the
// stand-in disk-image tool (and nothing else), whole, whatever its modes.

#include "platform/UnpackedTree.h"

#include <boost/filesystem.hpp>

#include <iostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = boost::filesystem;

int main(int argc, char** argv)
{
    int i = 1;
    if (i < argc && std::string(argv[i]) == "-f")
        ++i;
    if (i + 1 != argc)
    {
        std::cerr << "usage: umount [-f] FOLDER\n";
        return 2;
    }
    const fs::path mountPoint = argv[i];
    const std::string marker = mountPoint.string() + ".attached";
    boost::system::error_code ec;
    // Only a regular file of ours marks an attached folder.
    struct stat st = {};
    if (::lstat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    {
        std::cerr << "umount: " << mountPoint.string() << ": not mounted\n";
        return 32;
    }
    std::string error;
    if (!Tolmera::Platform::RemoveUnpackedTree(mountPoint.string(), error))
    {
        std::cerr << "umount: " << mountPoint.string() << ": " << error << "\n";
        return 32;
    }
    fs::remove(marker, ec);
    return 0;
}
