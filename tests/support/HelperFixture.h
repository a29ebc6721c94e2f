#pragma once

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <string>

namespace TestSupport
{

/// Points the whole platform layer into a temporary folder, so that nothing
/// touches the system's folders, and restores the environment when it goes:
///   TOLMERA_PRIVILEGED_SOCKET_DIR  <tmp>/run        privileged service sockets
///   TOLMERA_USER_SOCKET_DIR        <tmp>/user-run   per-user service sockets
///   TOLMERA_HELPER_INSTALL_DIR     <tmp>/libexec    where the helper is blessed to
///   TOLMERA_VOLUMES_DIR            <tmp>/Volumes    mount point base's folder
///   TOLMERA_INSTALL_ROOT           <tmp>/root       the package installer's "/"
///   TOLMERA_RESOURCES_DIR          the build's updater resources folder
/// A helper blessed while the sandbox lives is stopped when it goes.
/// Create it before any thread starts (it changes the environment).
class PlatformSandbox
{
public:
    PlatformSandbox();
    ~PlatformSandbox();
    PlatformSandbox(const PlatformSandbox&) = delete;
    PlatformSandbox& operator=(const PlatformSandbox&) = delete;

    const TempDir& Dir() const { return _dir; }
    std::string operator/(const std::string& name) const { return _dir / name; }

    std::string InstallRoot() const { return _dir / "root"; }
    std::string VolumesDir() const { return _dir / "Volumes"; }
    std::string HelperDir() const { return _dir / "libexec"; }

    /// The build's resources folder (helper, its Info.plist, stand-in tools).
    static std::string ResourcesDir();

private:
    TempDir _dir;
};

/// A test fixture whose every test runs in a fresh sandbox.
class SandboxTest : public ::testing::Test
{
protected:
    PlatformSandbox sandbox;
};

/// A tmpfs of `size` (a mount size option such as "512k") mounted on a
/// fresh folder, for a filesystem other than the one the build and the
/// sandbox lie on, or for a small disk that fills up. Detached again when
/// the object goes, even while a program still runs from it. Mounting needs
/// root with the right to mount; where it is refused, Mounted() is false and
/// Error() says why (tests then skip).
class TmpfsMount
{
public:
    explicit TmpfsMount(const std::string& size);
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    bool Mounted() const { return _mounted; }
    const std::string& Error() const { return _error; }
    const std::string& Path() const { return _dir.Path(); }
    std::string operator/(const std::string& name) const { return _dir / name; }

private:
    TempDir _dir;
    bool _mounted = false;
    std::string _error;
};

/// Packs the contents of `folder` into a tar archive at `archive` (the form
/// of the stand-in disk images and packages). True on success.
bool MakeTar(const std::string& folder, const std::string& archive);

/// Writes an executable shell script and returns its path.
std::string WriteScript(const TempDir& dir, const std::string& name, const std::string& body);

/// The argv-recording stand-in: "record-argv OUT ARG..." writes each ARG to
/// OUT, each followed by a zero byte.
std::string RecordArgvProgram();

} // namespace TestSupport
