/*
 * Gives each fuzzing process one scratch folder with a random name under the system temp
 * directory, created on the first call to Scratch() and removed with its contents when that static
 * is destroyed at exit.
 */
#pragma once

#include <boost/filesystem.hpp>

#include <string>

namespace FuzzSupport
{

/// A private folder for one fuzzing process, removed at exit.
class ScratchFolder
{
public:
    ScratchFolder()
        : path((boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("updater-fuzz-%%%%-%%%%"))
                   .string())
    {
        boost::filesystem::create_directories(path);
    }
    ~ScratchFolder()
    {
        // With the error_code overload, a failed removal is ignored instead of throwing from a
        // destructor.
        boost::system::error_code ec;
        boost::filesystem::remove_all(path, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string path;
};

inline const ScratchFolder& Scratch()
{
    // Built on first call only; C++11 makes this initialisation run once even across threads.
    static const ScratchFolder folder;
    return folder;
}

} // namespace FuzzSupport
