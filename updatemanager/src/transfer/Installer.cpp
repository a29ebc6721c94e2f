#include "updatemanager/src/transfer/Installer.h"

#include "basictools/CLog.h"
#include "basictools/JsonReader.h"
#include "basictools/Paths.h"
#include "updatemanager/src/Version.h"
#include "updatemanager/src/transfer/FileChecks.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <fstream>

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

namespace Tolmera::UpdateManager
{

const char* const ConfirmFileSuffix = ".confirm";

namespace
{

const char* const Category = LogCategory::UpdateManager;

} // namespace

Installer::Installer(const Installer& other)
    : _initialised(other._initialised),
      _key(other._key),
      _url(other._url),
      _installerPath(other._installerPath),
      _uninstallerPath(other._uninstallerPath),
      _bytesDownloaded(other._bytesDownloaded),
      _state(other._state.load()),
      _silent(other._silent),
      _arguments(other._arguments),
      _zipDestination(other._zipDestination),
      _progress(other._progress.load())
{
}

Installer& Installer::operator=(const Installer& other)
{
    if (this == &other)
        return *this;
    _initialised = other._initialised;
    _key = other._key;
    _url = other._url;
    _installerPath = other._installerPath;
    _uninstallerPath = other._uninstallerPath;
    _bytesDownloaded = other._bytesDownloaded;
    _state.store(other._state.load());
    _silent = other._silent;
    _arguments = other._arguments;
    _zipDestination = other._zipDestination;
    _progress.store(other._progress.load());
    return *this;
}

void Installer::Init(ProductKey&& newKey, const std::string& newUrl, const std::string& newInstallerPath,
                     const std::string& newUninstallerPath, ProductState newState, const std::string& installedVersion,
                     const std::string& latestVersion)
{
    _key = std::move(newKey);
    _url = newUrl;
    _installerPath = newInstallerPath;
    _uninstallerPath = newUninstallerPath;
    _state.store(newState);
    _bytesDownloaded = 0;
    ComputeState(installedVersion, latestVersion);
    _initialised = true;
}

std::string Installer::GetConfirmFilePath() const
{
    return _installerPath + ConfirmFileSuffix;
}

void Installer::ComputeState(const std::string& installedVersion, const std::string& latestVersion)
{
    _bytesDownloaded = 0;
    if (_state.load() == ProductState::DownloadInProgress)
        return;

    const std::uint64_t installed = ParseVersion(installedVersion);
    const std::uint64_t latest = ParseVersion(latestVersion);
    if (latest == 0)
    {
        _state.store(ProductState::Unknown);
        return;
    }
    if (installed >= latest)
    {
        _state.store(ProductState::UpToDate);
        return;
    }

    // A path that names no file, or names a folder (the download folder
    // itself when the address has no file name), holds no installer; its
    // "confirm file" would lie beside the folder, outside it, and is never
    // looked at. Nor is a name holding a NUL: the system would cut it and
    // its confirm file short, to one and the same file.
    if (!NamesAFile(_installerPath))
    {
        _state.store(ProductState::UpdateNeeded);
        return;
    }

    const std::string confirmPath = GetConfirmFilePath();
    bool installerExists = false;
    bool confirmExists = false;
    try
    {
        const fs::file_type type = fs::status(_installerPath).type();
        installerExists = type != fs::file_not_found && type != fs::directory_file;
        if (installerExists)
            confirmExists = fs::status(confirmPath).type() != fs::file_not_found;
    }
    catch (const fs::filesystem_error& e)
    {
        // Whatever was not checked counts as missing: an installer found
        // without its confirm file is treated as unverified.
        Logger().Log(Category, LogLevel::Warning, "Failed to check file existence. (", e.what(), ")");
    }

    if (!installerExists)
    {
        _state.store(ProductState::UpdateNeeded);
        return;
    }

    if (confirmExists)
    {
        const std::int64_t size = FileSize(_installerPath);
        // 0 when missing or no size: it matches no installer, since an
        // empty one is never trusted.
        std::uint64_t recorded = 0;
        std::ifstream in(confirmPath);
        if (!in)
        {
            Logger().Log(Category, LogLevel::Error, "Error reading confirm file ", confirmPath);
        }
        else
        {
            try
            {
                pt::ptree tree;
                Tolmera::ReadJson(in, tree);
                recorded = ParseSize(tree.get<std::string>("size", ""));
            }
            catch (const pt::ptree_error& e)
            {
                Logger().Log(Category, LogLevel::Error, "Error reading confirm file ", confirmPath, "(", e.what(), ")");
            }
        }
        in.close();

        if (size != 0 && recorded == static_cast<std::uint64_t>(size))
        {
            _state.store(ProductState::InstallerAvailable);
            return;
        }
        try
        {
            fs::remove(confirmPath);
        }
        catch (const fs::filesystem_error& e)
        {
            Logger().Log(Category, LogLevel::Error, "Failed to remove ", confirmPath, "(", e.what(), ")");
        }
    }

    // An unverified installer: resume from what is on disk. A path that is
    // not a regular file (a folder) counts as nothing downloaded.
    boost::system::error_code ec;
    const auto onDisk = fs::file_size(_installerPath, ec);
    _bytesDownloaded = ec ? 0 : static_cast<std::int64_t>(onDisk);
    if (_state.load() != ProductState::DownloadInterrupted)
        _state.store(ProductState::DownloadPaused);
}

void Installer::WriteConfirmFile(const std::string& checksum, const std::string& extension)
{
    const std::int64_t size = FileSize(_installerPath);
    const std::string sum = checksum.empty() ? Md5OfFile(_installerPath) : checksum;
    const std::string kind = extension.empty() ? PathExtension(_installerPath) : extension;

    pt::ptree tree;
    tree.put("size", std::to_string(size));
    tree.put("checksum", sum);
    tree.put("extension", kind);
    const std::string confirmPath = GetConfirmFilePath();
    try
    {
        pt::write_json(confirmPath, tree);
    }
    catch (const pt::json_parser_error&)
    {
        // A partly written file would be read as a stale record at best.
        boost::system::error_code ec;
        if (fs::is_regular_file(confirmPath, ec))
            fs::remove(confirmPath, ec);
        throw;
    }
}

} // namespace Tolmera::UpdateManager
