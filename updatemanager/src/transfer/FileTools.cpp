/*
 * Answers two questions about a file on disk: how large a regular file is, and the MD5 of its
 * contents, read in 8 KiB chunks and passed to a POCO crypto digest engine. Both ask
 * Boost.Filesystem for the file's status through an error_code, so a missing or unreadable path
 * gives 0 or "" instead of an exception.
 */
#include "updatemanager/src/transfer/FileTools.h"

#include <Poco/Crypto/DigestEngine.h>

#include <boost/filesystem/operations.hpp>

#include <fstream>
#include <vector>

namespace fs = boost::filesystem;

namespace Tolmera::UpdateManager
{

std::int64_t FileSize(const std::string& path)
{
    boost::system::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec || !fs::is_regular_file(st))
        return 0;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<std::int64_t>(size);
}

std::string Md5OfFile(const std::string& path)
{
    boost::system::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec || !fs::exists(st))
        return std::string();

    // OpenSSL's MD5 (through POCO) is markedly faster than POCO's own engine.
    Poco::Crypto::DigestEngine engine("MD5");
    std::ifstream in(path, std::ios::binary);
    if (in.is_open())
    {
        std::vector<char> chunk(8192);
        // A short last read sets eof but still reports its bytes in gcount. A 10000-byte file
        // gives 8192 bytes, then 1808, and then the loop ends.
        while (in)
        {
            in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            const std::streamsize got = in.gcount();
            if (got > 0)
                engine.update(chunk.data(), static_cast<std::size_t>(got));
        }
    }
    return Poco::DigestEngine::digestToHex(engine.digest());
}

} // namespace Tolmera::UpdateManager
