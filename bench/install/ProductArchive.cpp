/*
 * Builds a benchmark product on disk, a tree of generated files under SKU/ plus a ".zip" of it
 * made by the zip tool. MakeProductArchive copies the program in as the first entry, then adds
 * text files from TextMaker and random-byte files from RandomBytes until an estimate of the packed
 * size reaches the shape's target, or until the shape's file count for small-only products. The
 * estimate uses a deflate ratio measured once by DeflateRatio, so no file is compressed while the
 * tree grows. The generators use fixed seeds, so a given standard library yields the same tree
 * every run.
 */
#include "bench/install/ProductArchive.h"

#include "basictools/CopyFile.h"
#include "bench/support/ChildProcess.h"

#include "tests/support/TempDir.h"

#include <Poco/DeflatingStream.h>
#include <boost/filesystem.hpp>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace fs = boost::filesystem;

namespace Bench
{

namespace
{

constexpr double MB = 1e6;

// Text of words from a small vocabulary, in lines: compresses like source
// code or documentation rather than like a repeated block.
class TextMaker
{
public:
    // The fixed seed gives the same 512-word vocabulary on every run.
    TextMaker() : _random(7)
    {
        std::uniform_int_distribution<int> length(3, 9), letter('a', 'z');
        for (int i = 0; i < 512; ++i)
        {
            std::string word;
            for (int n = length(_random); n > 0; --n)
                word += static_cast<char>(letter(_random));
            _words.push_back(word);
        }
    }

    // Appends whole lines of 6 to 14 words until the text reaches `size`, then cuts it to exactly
    // `size`, so the last line may end mid-word; size 0 skips the loop and returns an empty
    // string.
    std::string Make(std::size_t size)
    {
        std::string text;
        text.reserve(size + 16);
        std::uniform_int_distribution<std::size_t> pick(0, _words.size() - 1);
        std::uniform_int_distribution<int> lineWords(6, 14);
        while (text.size() < size)
        {
            for (int n = lineWords(_random); n > 0; --n)
                text += _words[pick(_random)] + ' ';
            text.back() = '\n';
        }
        text.resize(size);
        return text;
    }

private:
    std::mt19937_64 _random;
    std::vector<std::string> _words;
};

// Each draw fills 8 bytes, and the 8 spare bytes keep the last copy in bounds: for size 13, words
// go to offsets 0 and 8, ending at byte 16 of 21, before the cut to 13.
std::string RandomBytes(std::mt19937_64& random, std::size_t size)
{
    std::string bytes(size + 8, '\0');
    for (std::size_t i = 0; i < size; i += 8)
    {
        const std::uint64_t word = random();
        std::memcpy(&bytes[i], &word, 8);
    }
    bytes.resize(size);
    return bytes;
}

// Deflated size over plain size of a text (the archive tool's default level).
double DeflateRatio(const std::string& text)
{
    std::ostringstream packed;
    {
        // Level 6 on an 8 MiB sample; closing inside the scope flushes the stream, so `packed`
        // holds all of it before its size is read.
        Poco::DeflatingOutputStream deflate(packed, Poco::DeflatingStreamBuf::STREAM_ZLIB, 6);
        deflate << text;
        deflate.close();
    }
    return static_cast<double>(packed.str().size()) / static_cast<double>(text.size());
}

// The size of the next file: for a mixed product mostly 0.2 to 16 KB, one
// in seven 16 to 384 KB; small files only: 0.2 to 8 KB.
std::size_t NextSize(std::mt19937_64& random, bool smallOnly)
{
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // The cast truncates, so sizes fall in [low, high).
    auto between = [&](double low, double high) { return static_cast<std::size_t>(low + (high - low) * unit(random)); };
    if (smallOnly)
        return between(200, 8 << 10);
    if (unit(random) < 0.15)
        return between(16 << 10, 384 << 10);
    return between(200, 16 << 10);
}

// In a mixed product, large files (2 to 12 MB) make about 30 % of the archive.
constexpr double LargeShare = 0.3;

} // namespace

// The stream is checked only after the write, so either a failed open or a failed write throws.
void WriteFile(const std::string& path, const std::string& content)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

const std::vector<ProductShape>& BenchShapes()
{
    static const std::vector<ProductShape> shapes = {
        {"mixed-20MB", 20, false, 0},
        {"mixed-200MB", 200, false, 0},
        {"mixed-1GB", 1000, false, 0},
        {"small-10k", 0, true, 10000},
    };
    return shapes;
}

ProductArchive MakeProductArchive(const std::string& folder, const std::string& sku, const std::string& program,
                                  const ProductShape& shape)
{
    ProductArchive p;
    p.tree = folder + "/tree";
    p.archive = folder + "/product.zip";
    TextMaker text;
    // Multiplies each text file's size in the size estimate below, in place of compressing it.
    p.ratio = DeflateRatio(text.Make(8 << 20));

    std::vector<std::string> entries = {sku + "/sample"};
    fs::create_directories(p.tree + "/" + sku);
    Tolmera::CopyFile(program, p.tree + "/" + entries[0]);
    fs::permissions(p.tree + "/" + entries[0], fs::perms(0755));
    // The program counts at its full size, as if it did not compress.
    double packed = static_cast<double>(fs::file_size(p.tree + "/" + entries[0])), packedLarge = 0;
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int n = 1;; ++n)
    {
        // Small-only products stop after smallFileCount generated files, so `files` is that count
        // plus one for the sample; mixed ones stop once the estimate reaches archiveMB times 1e6
        // bytes.
        if (shape.smallOnly ? n > shape.smallFileCount : packed >= shape.archiveMB * MB)
            break;
        // A large file is added whenever large files are below 30 % of the estimate so far; at n =
        // 1 packedLarge is 0 and the program's size is positive, so a mixed product's first
        // generated file is large.
        const bool large = !shape.smallOnly && packedLarge < LargeShare * packed;
        const std::size_t size =
            large ? static_cast<std::size_t>((2 + 10 * unit(random)) * (1 << 20)) : NextSize(random, shape.smallOnly);
        const bool isText = unit(random) < 0.6;
        char name[96];
        // n % 7 spreads files over seven subfolders: text file n = 9 becomes
        // "SKU/doc/02/page-00009.txt".
        std::snprintf(name, sizeof name, "%s/%s/%02d/%s-%05d.%s", sku.c_str(), isText ? "doc" : "data", n % 7,
                      isText ? "page" : "blob", n, isText ? "txt" : "bin");
        const std::string bytes = isText ? text.Make(size) : RandomBytes(random, size);
        WriteFile(p.tree + "/" + name, bytes);
        entries.push_back(name);
        (isText ? p.compressible : p.incompressible) += static_cast<double>(size);
        // About 120 bytes per entry for its headers in the archive.
        const double added = (isText ? p.ratio : 1.0) * static_cast<double>(size) + 120; // and its headers
        packed += added;
        if (large)
            packedLarge += added;
        // If no file is generated, lastSize stays 0 while lastEntry is the sample.
        p.lastSize = static_cast<std::int64_t>(size);
    }
    p.files = static_cast<int>(entries.size());
    p.lastEntry = entries.back();
    p.unpacked = p.compressible + p.incompressible + static_cast<double>(fs::file_size(p.tree + "/" + entries[0]));

    // The archive tool, in this order (the order of extraction too).
    const std::string list = folder + "/entries.txt";
    {
        std::ofstream out(list);
        for (const auto& e : entries)
            out << e << '\n';
    }
    ChildProcess::Options zip;
    // -q quiet, -X leaves out extra file attributes, -@ reads the names from standard input; run
    // in the tree, so entries keep the SKU/ paths of the list.
    zip.argv = {"/usr/bin/zip", "-q", "-X", "-@", p.archive};
    zip.workDir = p.tree;
    zip.stdinFile = list;
    zip.stderrFile = folder + "/zip.err";
    if (ChildProcess::Run(zip) != 0)
        throw std::runtime_error("zip failed: " + TestSupport::ReadFile(folder + "/zip.err"));
    p.archiveSize = static_cast<std::int64_t>(fs::file_size(p.archive));
    return p;
}

} // namespace Bench
