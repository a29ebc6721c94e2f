// Stand-in disk-image tool. An image is a tar archive:
//   hdiutil attach IMAGE -mountpoint FOLDER   unpacks it into FOLDER (new)
//   hdiutil detach FOLDER                     removes an attached FOLDER
// An attached folder is marked by FOLDER + ".attached" beside it, so that
// detach never removes a folder that it did not attach. The mark is made
// before the folder, so that whatever an attach interrupted half-way leaves
// behind can still be detached.

#include "platform/Process.h"

#include <boost/filesystem.hpp>

#include <fstream>
#include <iostream>
#include <string>

namespace fs = boost::filesystem;

int main(int argc, char** argv)
{
    const std::string verb = argc > 1 ? argv[1] : "";
    if (verb == "attach" && argc == 5 && std::string(argv[3]) == "-mountpoint")
    {
        const fs::path image = argv[2], mountPoint = argv[4];
        boost::system::error_code ec;
        if (!fs::is_regular_file(image, ec))
        {
            std::cerr << "hdiutil: attach failed - no such image " << image << "\n";
            return 1;
        }
        const std::string marker = mountPoint.string() + ".attached";
        if (fs::exists(mountPoint, ec))
        {
            std::cerr << "hdiutil: attach failed - cannot create " << mountPoint << "\n";
            return 1;
        }
        fs::create_directories(mountPoint.parent_path(), ec);
        if (!(std::ofstream(marker) << image.string() << "\n") || !fs::create_directory(mountPoint, ec))
        {
            fs::remove(marker, ec);
            std::cerr << "hdiutil: attach failed - cannot create " << mountPoint << "\n";
            return 1;
        }
        if (Tolmera::Platform::RunProgram({"/bin/tar", "-xf", image.string(), "-C", mountPoint.string()}) != 0)
        {
            fs::remove_all(mountPoint, ec);
            fs::remove(marker, ec);
            std::cerr << "hdiutil: attach failed - image not recognized\n";
            return 1;
        }
        std::cout << "/dev/disk-standin\t" << mountPoint.string() << "\n";
        return 0;
    }
    if (verb == "detach" && argc == 3)
    {
        const fs::path mountPoint = argv[2];
        boost::system::error_code ec;
        if (!fs::exists(mountPoint.string() + ".attached", ec))
        {
            std::cerr << "hdiutil: detach failed - " << mountPoint << " is not attached\n";
            return 1;
        }
        fs::remove_all(mountPoint, ec);
        fs::remove(mountPoint.string() + ".attached", ec);
        return ec ? 1 : 0;
    }
    std::cerr << "usage: hdiutil attach IMAGE -mountpoint FOLDER | hdiutil detach FOLDER\n";
    return 2;
}
