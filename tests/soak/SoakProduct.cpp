/*
 * Builds a seeded product from the sample program, a README and a chosen number of random files in
 * nested folders. It packs the product as a zip with explicit folder entries or as an image
 * holding one package, and records the installer's size and MD5. The same file list later serves
 * CheckInstalled, which compares an installed folder both ways: each listed file with its mode,
 * size and bytes, and no unlisted file below. All content comes from the caller's generator, so
 * the same generator state rebuilds the same product.
 */
#include "tests/soak/SoakProduct.h"

#include "tests/support/HelperFixture.h"
#include "tests/support/PackageBuilder.h"
#include "tests/support/TempDir.h"
#include "tests/support/ZipBuilder.h"

#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace Soak
{

const char* const SoakProduct::ProgramName = "sample";

namespace
{

// Varied bytes, cheap to make in bulk.
std::string RandomBytes(std::uint64_t seed, std::size_t size)
{
    std::string bytes(size, '\0');
    // OR-ing in 1 keeps the xorshift state nonzero, since a zero state would stay zero and yield
    // only zero bytes.
    std::uint64_t state = seed | 1;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8)
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(&bytes[i], &state, 8);
    }
    // A tail shorter than 8 bytes takes successive bytes of the last state, lowest first; a size
    // under 8 uses the seed-derived state before any shift.
    for (; i < size; ++i)
        bytes[i] = static_cast<char>(state >> (8 * (i % 8)));
    return bytes;
}

void WriteFile(const fs::path& path, const std::string& content, unsigned mode)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    // A failed open or write shows in the stream state after close, and the mode is set explicitly
    // so that the umask does not decide it.
    if (!out || ::chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("cannot write " + path.string());
}

// The product's files: the program, a text, and `count` more of random
// sizes (a few empty ones, some large ones) in nested folders, with the
// modes a product may carry.
std::vector<SoakProduct::File> MakeFiles(std::mt19937_64& random, std::int64_t bytes, int count,
                                         const std::string& samplePath)
{
    std::vector<SoakProduct::File> files;
    files.push_back({SoakProduct::ProgramName, TestSupport::ReadExistingFile(samplePath), 0755});
    files.push_back({"README.txt", "A product installed by the soak run of the updater.\n", 0644});

    std::vector<double> weights(static_cast<std::size_t>(count));
    std::exponential_distribution<double> spread(1.0);
    for (double& w : weights)
        w = std::pow(spread(random), 2.0);
    double sum = 0;
    for (double w : weights)
        sum += w;
    const unsigned modes[] = {0644, 0644, 0644, 0755, 0600, 0444, 0640};
    const char* const folders[] = {"", "lib/", "lib/plugins/", "share/data/", "share/data/deep/er/", "Resources/"};
    for (int i = 0; i < count; ++i)
    {
        const bool empty = random() % 20 == 0;
        // Each non-empty file gets its weight's share, rounded down: weight 0.5 of a sum of 2 with
        // 8 MiB gives 2 MiB; an empty file's share is simply left out.
        const auto size = empty ? 0 : static_cast<std::size_t>(static_cast<double>(bytes) * weights[i] / sum);
        std::string name = folders[random() % std::size(folders)];
        // Some names carry a space, and the index keeps every name unique across all folders.
        name += (random() % 5 == 0 ? "part " : "file-") + std::to_string(i) + (random() % 2 ? ".bin" : ".dat");
        // Braced initialisation evaluates left to right, so the content seed is drawn before the
        // mode, which keeps replays identical.
        files.push_back({name, RandomBytes(random(), size), modes[random() % std::size(modes)]});
    }
    return files;
}

} // namespace

SoakProduct SoakProduct::Make(Kind kind, std::mt19937_64& random, std::int64_t bytes, int files,
                              const std::string& folder, const std::string& samplePath, const std::string& workDir)
{
    SoakProduct product;
    product._kind = kind;
    product._folder = folder;
    product._files = MakeFiles(random, bytes, files, samplePath);

    if (kind == Kind::Zip)
    {
        product._installerPath = workDir + "/installer.zip";
        TestSupport::ZipBuilder zip;
        std::set<std::string> made;
        zip.Folder(folder);
        for (const File& file : product._files)
        {
            // Each folder entry once, before the files in it.
            std::string parent = file.name;
            std::vector<std::string> chain;
            // Walks up the path: "lib/plugins/a.bin" gives the chain "lib/plugins", "lib", added
            // in reverse so parents precede children, and made adds each folder once.
            while (parent.rfind('/') != std::string::npos)
            {
                parent = parent.substr(0, parent.rfind('/'));
                chain.push_back(parent);
            }
            for (auto it = chain.rbegin(); it != chain.rend(); ++it)
                if (made.insert(*it).second)
                    zip.Folder(folder + "/" + *it);
            zip.File(folder + "/" + file.name, file.content, file.mode);
        }
        if (!zip.Write(product._installerPath))
            throw std::runtime_error("cannot write " + product._installerPath);
    }
    else
    {
        // An image holding one package, whose files go under the install root.
        product._installerPath = workDir + "/installer.dmg";
        const fs::path payload = fs::path(workDir) / "payload";
        const fs::path image = fs::path(workDir) / "image";
        for (const File& file : product._files)
            WriteFile(payload / "opt/Tolmera" / folder / file.name, file.content, file.mode);
        fs::create_directories(image);
        if (!TestSupport::MakePackage(payload.string(), (image / "Soak Product.pkg").string()) ||
            !TestSupport::MakeTar(image.string(), product._installerPath))
            throw std::runtime_error("cannot build the disk image " + product._installerPath);
        fs::remove_all(payload);
        fs::remove_all(image);
    }
    product._installerSize = static_cast<std::int64_t>(fs::file_size(product._installerPath));
    product._installerMd5 = Md5OfFile(product._installerPath);
    return product;
}

std::string SoakProduct::KindName() const
{
    return _kind == Kind::Zip ? "zip" : "dmg";
}

std::string SoakProduct::InstallerName(const std::string& stem) const
{
    return stem + (_kind == Kind::Zip ? ".zip" : ".dmg");
}

std::int64_t SoakProduct::ContentBytes() const
{
    std::int64_t sum = 0;
    for (const File& file : _files)
        sum += static_cast<std::int64_t>(file.content.size());
    return sum;
}

std::string SoakProduct::InstallFolder(const std::string& downloadFolder, const std::string& installRoot) const
{
    // A zip unpacks into the download folder; an image's package installs below the install root.
    return _kind == Kind::Zip ? downloadFolder + "/" + _folder : installRoot + "/opt/Tolmera/" + _folder;
}

std::string SoakProduct::CheckInstalled(const std::string& folder) const
{
    std::set<std::string> expected;
    for (const File& file : _files)
    {
        expected.insert(file.name);
        const std::string path = folder + "/" + file.name;
        struct stat st = {};
        if (::lstat(path.c_str(), &st) != 0)
            return "missing " + path;
        if (!S_ISREG(st.st_mode))
            return "not a regular file: " + path;
        // Compares permission, setuid, setgid and sticky bits with the listed mode; lstat means a
        // symlink fails the regular-file test instead of being followed.
        if ((st.st_mode & 07777) != file.mode)
        {
            std::ostringstream text;
            text << "mode " << std::oct << (st.st_mode & 07777) << " instead of " << file.mode << ": " << path;
            return text.str();
        }
        if (static_cast<std::size_t>(st.st_size) != file.content.size())
            return "size " + std::to_string(st.st_size) + " instead of " + std::to_string(file.content.size()) + ": " +
                   path;
        if (TestSupport::ReadExistingFile(path) != file.content)
            return "other bytes than the archive holds: " + path;
    }
    std::error_code ec;
    // The second pass catches extras: any non-folder entry whose relative path is not listed, such
    // as a leftover partial file, is reported.
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    {
        if (it->is_directory())
            continue;
        const std::string name = fs::relative(it->path(), folder).string();
        if (!expected.count(name))
            return "a file the archive does not hold: " + it->path().string();
    }
    return ec ? "cannot list " + folder + ": " + ec.message() : std::string();
}

std::string Md5OfFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::string();
    Poco::MD5Engine engine;
    std::vector<char> buffer(1 << 16);
    // The last short read still feeds its gcount bytes before the stream turns false.
    while (in)
    {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        engine.update(buffer.data(), static_cast<unsigned>(in.gcount()));
    }
    return Poco::DigestEngine::digestToHex(engine.digest());
}

} // namespace Soak
