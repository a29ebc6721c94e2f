#pragma once

#include "updatemanager/src/ProductKey.h"
#include "updatemanager/src/ProductState.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace Tolmera::UpdateManager
{

/// Appended to the installer path to name its confirm file: ".confirm".
extern const char* const ConfirmFileSuffix;

/// A product's installation record: where its installer comes from and lies,
/// its state, the bytes of an unverified installer on disk and the options
/// of the next install.
///
/// The confirm file (installer path + ConfirmFileSuffix) is a JSON object of
/// strings {"size", "checksum", "extension"} written once a download has been
/// verified; an installer whose size equals the recorded "size" is trusted.
///
/// Threads: everything runs on the message thread except Install(), which
/// runs on the install thread while the record is between the install
/// thread's rings; meanwhile only the state and the progress (atomic) may be
/// touched by the message thread.
class Installer
{
public:
    Installer() = default;
    virtual ~Installer() = default;
    Installer(const Installer& other);
    Installer& operator=(const Installer& other);

    /// Takes the key, URL and paths, sets the state, bytes downloaded 0,
    /// runs ComputeState and only then marks the record initialised.
    void Init(ProductKey&& key, const std::string& url, const std::string& installerPath,
              const std::string& uninstallerPath, ProductState state, const std::string& installedVersion,
              const std::string& latestVersion);

    /// Recomputes bytes downloaded and state from the versions and the
    /// installer and confirm files: Unknown (latest does not parse),
    /// UpToDate, UpdateNeeded (no installer), InstallerAvailable (verified),
    /// DownloadPaused (unverified; DownloadInterrupted stays). A
    /// DownloadInProgress state is left alone (bytes downloaded 0). Errors
    /// are logged ("update_manager"), never passed on. An installer path
    /// that names no file (NamesAFile) or names a folder counts as missing,
    /// and nothing beside it is looked at.
    void ComputeState(const std::string& installedVersion, const std::string& latestVersion);

    std::string GetConfirmFilePath() const;

    /// Writes the confirm file for the installer as it is on disk now. An
    /// empty checksum is replaced by the file's MD5, an empty extension by
    /// the path's. Throws boost::property_tree::json_parser::json_parser_error
    /// when the file cannot be written (and leaves none behind).
    void WriteConfirmFile(const std::string& checksum, const std::string& extension);

    /// Installs the product (install thread only, in InstallInProgress);
    /// leaves the outcome in the state: InstallComplete, Error, or
    /// UpdateNeeded when the installer is missing (or the path names no
    /// file or a folder).
    void Install();

    bool IsInitialised() const { return _initialised; }
    const ProductKey& GetKey() const { return _key; }
    std::string GetUrl() const { return _url; }
    std::string GetPath() const { return _installerPath; }
    std::string GetUninstallerPath() const { return _uninstallerPath; }
    std::int64_t GetBytesDownloaded() const { return _bytesDownloaded; }
    ProductState GetState() const { return _state.load(); }
    double GetProgress() const { return _progress.load(); }
    bool IsSilent() const { return _silent; }
    std::string GetArguments() const { return _arguments; }
    std::string GetZipDestination() const { return _zipDestination; }

    void SetSilent(bool value) { _silent = value; }
    void SetArguments(const std::string& value) { _arguments = value; }
    void SetZipDestination(const std::string& value) { _zipDestination = value; }
    void SetState(ProductState value) { _state.store(value); }
    void SetUrlAndPath(const std::string& url, const std::string& installerPath)
    {
        _url = url;
        _installerPath = installerPath;
    }

private:
    bool _initialised = false;
    ProductKey _key;
    std::string _url;
    std::string _installerPath;
    std::string _uninstallerPath;
    std::int64_t _bytesDownloaded = 0;
    std::atomic<ProductState> _state{ProductState::Error};
    bool _silent = false;
    std::string _arguments;
    std::string _zipDestination;
    std::atomic<double> _progress{-1.0};
};

} // namespace Tolmera::UpdateManager
