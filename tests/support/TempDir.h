#pragma once

#include <string>

namespace TestSupport
{

/// A fresh folder under the system's temporary folder, removed with all its
/// contents when the object goes.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return _path; }

    /// Path of `name` inside the folder.
    std::string operator/(const std::string& name) const { return _path + "/" + name; }

    /// Writes `content` to `name` (creating parent folders) and returns its path.
    std::string Write(const std::string& name, const std::string& content) const;

private:
    std::string _path;
};

/// The whole content of a file ("" when it cannot be read).
std::string ReadFile(const std::string& path);

/// The whole content of a file; throws std::runtime_error when it cannot be
/// opened (for fixtures whose input must exist).
std::string ReadExistingFile(const std::string& path);

} // namespace TestSupport
