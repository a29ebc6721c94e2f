#include "tests/support/TempDir.h"

#include <boost/filesystem.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = boost::filesystem;

namespace TestSupport
{

TempDir::TempDir()
{
    const fs::path p = fs::temp_directory_path() / fs::unique_path("updater-test-%%%%-%%%%-%%%%");
    fs::create_directories(p);
    _path = p.string();
}

TempDir::~TempDir()
{
    boost::system::error_code ec;
    fs::remove_all(_path, ec);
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
