// Stand-in disk-image tool. An image is a tar archive:
//   hdiutil attach IMAGE -mountpoint FOLDER   unpacks it into FOLDER (new)
//   hdiutil detach FOLDER                     removes an attached FOLDER
//                                             whole, whatever its modes
// An attached folder is marked by FOLDER + ".attached" beside it, so that
// detach never removes a folder that it did not attach. The mark is made
// before the folder, so that whatever an attach interrupted half-way leaves
// behind can still be detached. The mark is never written through a link
// or into anything but a regular file of ours, and only such a mark counts.

#include "platform/Process.h"
#include "platform/UnpackedTree.h"

#include "basictools/UniqueFd.h"
#include "basictools/WriteAll.h"

#include <boost/filesystem.hpp>

#include <cerrno>
#include <fcntl.h>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace
{

bool IsOurMark(const std::string& marker)
{
    struct stat st = {};
    return ::lstat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

// Writes the mark naming `image`; false when something else stands there.
bool WriteMark(const std::string& marker, const std::string& image)
{
    const int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    Tolmera::UniqueFd fd(::open(marker.c_str(), flags | O_CREAT | O_EXCL, 0600));
    if (!fd.Valid() && errno == EEXIST)
    {
        // Left by an attach that was interrupted: reused when it is ours.
        fd.Reset(::open(marker.c_str(), flags));
        struct stat st = {};
        if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
            ::ftruncate(fd.Get(), 0) != 0)
            return false;
    }
    const std::string text = image + "\n";
    return fd.Valid() && Tolmera::WriteAll(fd.Get(), text.data(), text.size());
}

} // namespace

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
        if (!WriteMark(marker, image.string()))
        {
            std::cerr << "hdiutil: attach failed - cannot mark " << mountPoint << " as attached\n";
            return 1;
        }
        if (!fs::create_directory(mountPoint, ec))
        {
            fs::remove(marker, ec);
            std::cerr << "hdiutil: attach failed - cannot create " << mountPoint << "\n";
            return 1;
        }
        // The files of an image belong to whoever attaches it, as with a
        // volume whose ownership is ignored.
        if (Tolmera::Platform::RunProgram(
                {"/bin/tar", "-xf", image.string(), "-C", mountPoint.string(), "--no-same-owner"}) != 0)
        {
            std::string error;
            if (Tolmera::Platform::RemoveUnpackedTree(mountPoint.string(), error))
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
        if (!IsOurMark(mountPoint.string() + ".attached"))
        {
            std::cerr << "hdiutil: detach failed - " << mountPoint << " is not attached\n";
            return 1;
        }
        std::string error;
        if (!Tolmera::Platform::RemoveUnpackedTree(mountPoint.string(), error))
        {
            std::cerr << "hdiutil: detach failed - " << error << "\n";
            return 1;
        }
        fs::remove(mountPoint.string() + ".attached", ec);
        return ec ? 1 : 0;
    }
    std::cerr << "usage: hdiutil attach IMAGE -mountpoint FOLDER | hdiutil detach FOLDER\n";
    return 2;
}
