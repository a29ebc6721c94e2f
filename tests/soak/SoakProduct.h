#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace Soak
{

/// One run's product: its installer file (a ".zip" archive, or a ".dmg"
/// image holding a package) and the list of files it installs, against
/// which an install is checked byte for byte, mode for mode.
class SoakProduct
{
public:
    enum class Kind
    {
        Zip,
        DiskImage
    };

    struct File
    {
        std::string name; ///< relative to the product folder
        std::string content;
        unsigned mode = 0644;
    };

    /// Name of the program in the product folder (the sample program, which
    /// records the arguments it was started with).
    static const char* const ProgramName;

    /// Builds a product of about `bytes` bytes in `files` files under the
    /// top folder `folder`, its content drawn from `random`; the installer
    /// is written into `workDir`. The package on an image goes through the
    /// shared package builder.
    static SoakProduct Make(Kind kind, std::mt19937_64& random, std::int64_t bytes, int files,
                            const std::string& folder, const std::string& samplePath, const std::string& workDir);

    Kind GetKind() const { return _kind; }
    /// "zip" or "dmg".
    std::string KindName() const;
    const std::string& Folder() const { return _folder; }
    /// The installer file on disk and the name it is published under.
    const std::string& InstallerPath() const { return _installerPath; }
    std::string InstallerName(const std::string& stem) const;
    std::int64_t InstallerSize() const { return _installerSize; }
    const std::string& InstallerMd5() const { return _installerMd5; }
    /// The bytes all files hold together.
    std::int64_t ContentBytes() const;
    std::size_t FileCount() const { return _files.size(); }

    /// Where the product lands: the download folder's product folder for a
    /// ".zip", the package installer's root for an image.
    std::string InstallFolder(const std::string& downloadFolder, const std::string& installRoot) const;

    /// "" when `folder` holds exactly the product's files with their bytes
    /// and modes; otherwise the first difference found.
    std::string CheckInstalled(const std::string& folder) const;

private:
    Kind _kind = Kind::Zip;
    std::string _folder;
    std::vector<File> _files;
    std::string _installerPath;
    std::int64_t _installerSize = 0;
    std::string _installerMd5;
};

/// MD5 of a file's bytes, lowercase hexadecimal ("" when it cannot be read).
std::string Md5OfFile(const std::string& path);

} // namespace Soak
