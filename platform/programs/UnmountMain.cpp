// Stand-in unmount: "umount [-f] FOLDER" detaches a folder attached by the
// stand-in disk-image tool (and nothing else).

#include <boost/filesystem.hpp>

#include <iostream>
#include <string>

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
    if (!fs::exists(marker, ec))
    {
        std::cerr << "umount: " << mountPoint.string() << ": not mounted\n";
        return 32;
    }
    fs::remove_all(mountPoint, ec);
    if (ec)
    {
        std::cerr << "umount: " << mountPoint.string() << ": " << ec.message() << "\n";
        return 32;
    }
    fs::remove(marker, ec);
    return 0;
}
