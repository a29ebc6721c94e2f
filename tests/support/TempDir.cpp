#include "tests/support/TempDir.h"

#include <boost/filesystem.hpp>

#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace fs = boost::filesystem;

namespace TestSupport
{

namespace
{

// The folders of this process that are still alive. A death test's child
// ends with std::exit, which skips the destructors of the test's locals:
// what it made is removed here, when static objects go. A forked child
// leaves its parent's folders alone (they carry the parent's pid).
class LiveFolders
{
public:
    static LiveFolders& Get()
    {
        static LiveFolders folders; // built before, so destroyed after, any TempDir
        return folders;
    }

    void Add(const std::string& path)
    {
        const std::lock_guard<std::mutex> lock(_mutex);
        _folders[path] = ::getpid();
    }

    void Remove(const std::string& path)
    {
        const std::lock_guard<std::mutex> lock(_mutex);
        _folders.erase(path);
    }

    ~LiveFolders()
    {
        for (const auto& [path, pid] : _folders)
        {
            if (pid != ::getpid())
                continue;
            boost::system::error_code ec;
            fs::remove_all(path, ec);
        }
    }

private:
    std::mutex _mutex;
    std::map<std::string, pid_t> _folders;
};

} // namespace

TempDir::TempDir()
{
    const fs::path p = fs::temp_directory_path() / fs::unique_path("updater-test-%%%%-%%%%-%%%%");
    fs::create_directories(p);
    _path = p.string();
    LiveFolders::Get().Add(_path);
}

TempDir::~TempDir()
{
    boost::system::error_code ec;
    fs::remove_all(_path, ec);
    LiveFolders::Get().Remove(_path);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const
{
    const fs::path p = fs::path(_path) / name;
    fs::create_directories(p.parent_path());
    std::ofstream out(p.string(), std::ios::binary | std::ios::trunc);
    out << content;
    return p.string();
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string ReadExistingFile(const std::string& path)
{
    if (!std::ifstream(path, std::ios::binary))
        throw std::runtime_error("cannot read " + path);
    return ReadFile(path);
}

} // namespace TestSupport
