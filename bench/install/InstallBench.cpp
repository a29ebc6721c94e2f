// The whole update of a large ".zip" by the real updater, from its start to
// the relaunch of the product, against `curl -s -o f && md5sum f && unzip -q f`
// of the same archive from the same server, in one run: the two are timed
// in turn (A B A B ...) and reported as medians, the updater phase by phase.
//
// The archive: 2,000 files of about 350 MB in all, compressible text and
// incompressible bytes mixed so that the archive is about 200 MB. It is
// served by the loopback resources fixture (tests/support ResourcesServer);
// the updater runs on an Xvfb display started beforehand (not timed) and
// installs into the download folder /tmp/Tolmera, which is kept aside and
// put back (the machine-wide test lock is held for the whole run).
//
// The phases are read from outside, without touching the updater, by
// polling every 0.25 ms: the server's record of the resources request and
// of the installer request, the installer file's size, the confirm file,
// the product's folder, the archive's last entry at its full size, and the
// modification time of the file that the relaunched product writes.
// Usage: bench_install [RUNS]   (default 3)

#include "basictools/CopyFile.h"
#include "bench/support/ChildProcess.h"
#include "bench/support/ExitCleanup.h"
#include "bench/support/FileLock.h"
#include "bench/support/ScratchDir.h"
#include "bench/support/Timing.h"

#include "tests/support/DownloadFolderGuard.h"
#include "tests/support/ResourcesServer.h"
#include "tests/support/TempDir.h"

#include <Poco/DeflatingStream.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = boost::filesystem;
using Bench::ChildProcess;
using TestSupport::ResourcesServer;

namespace
{

constexpr double MB = 1e6;
constexpr int FileCount = 2000;
constexpr double UnpackedBytes = 350 * MB;
constexpr double ArchiveBytes = 200 * MB;
constexpr int TimeLimitSeconds = 180;
const std::string Sku = "bench-product";
const std::string Version = "1.2.0";
const std::string DownloadFolder = TestSupport::DownloadFolderPath;
const std::string ProductFolder = DownloadFolder + "/" + Sku;
const std::string Program = ProductFolder + "/sample";
const std::string InstallerFile = DownloadFolder + "/" + Sku + "-" + Version + ".zip";

double RealNow()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Text of words from a small vocabulary, in lines: compresses like source
// code or documentation rather than like a repeated block.
class TextMaker
{
public:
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
        Poco::DeflatingOutputStream deflate(packed, Poco::DeflatingStreamBuf::STREAM_ZLIB, 6);
        deflate << text;
        deflate.close();
    }
    return static_cast<double>(packed.str().size()) / static_cast<double>(text.size());
}

void WriteFile(const std::string& path, const std::string& content)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// The product's tree and its archive, made once.
struct Product
{
    std::string archive;   ///< path of the ".zip"
    std::string content;   ///< its bytes, for the server
    std::string tree;      ///< the folder holding Sku/, as the archive holds it
    std::string lastEntry; ///< the archive's last entry, relative to the folder
    std::int64_t lastSize = 0;
    double unpacked = 0, incompressible = 0, compressible = 0, ratio = 0;
};

Product MakeProduct(const Bench::ScratchDir& dir)
{
    Product p;
    p.tree = dir / "tree";
    p.archive = dir / "product.zip";
    TextMaker text;
    p.ratio = DeflateRatio(text.Make(8 << 20));
    // Sizes that give both totals: I + C = unpacked, I + r C = archive.
    const double c = (UnpackedBytes - ArchiveBytes) / (1.0 - p.ratio);
    const double i = UnpackedBytes - c;
    const int textFiles = (FileCount - 1) / 2, binaryFiles = FileCount - 1 - textFiles;

    std::vector<std::string> entries = {Sku + "/sample"};
    fs::create_directories(p.tree + "/" + Sku);
    Tolmera::CopyFile(SAMPLE_PROGRAM_PATH, p.tree + "/" + entries[0]);
    fs::permissions(p.tree + "/" + entries[0], fs::perms(0755));
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> spread(0.5, 1.5); // sizes vary around the mean
    for (int n = 0; n < textFiles + binaryFiles; ++n)
    {
        const bool isText = n % 2 == 1;
        char name[64];
        std::snprintf(name, sizeof name, isText ? "%s/text/%02d/doc-%04d.txt" : "%s/data/%02d/blob-%04d.bin",
                      Sku.c_str(), n % 20, n);
        const double mean = isText ? c / textFiles : i / binaryFiles;
        const auto size = static_cast<std::size_t>(mean * spread(random));
        const std::string bytes = isText ? text.Make(size) : RandomBytes(random, size);
        WriteFile(p.tree + "/" + name, bytes);
        entries.push_back(name);
        (isText ? p.compressible : p.incompressible) += static_cast<double>(size);
        p.lastSize = static_cast<std::int64_t>(size);
    }
    p.lastEntry = entries.back();
    p.unpacked = p.compressible + p.incompressible + static_cast<double>(fs::file_size(p.tree + "/" + entries[0]));

    // The archive tool, in this order (the order of extraction too).
    std::ofstream list(dir / "entries.txt");
    for (const auto& e : entries)
        list << e << '\n';
    list.close();
    ChildProcess::Options zip;
    zip.argv = {"/usr/bin/zip", "-q", "-X", "-@", p.archive};
    zip.workDir = p.tree;
    zip.stdinFile = dir / "entries.txt";
    zip.stderrFile = dir / "zip.err";
    if (ChildProcess::Run(zip) != 0)
        throw std::runtime_error("zip failed: " + TestSupport::ReadFile(dir / "zip.err"));
    p.content = TestSupport::ReadFile(p.archive);
    return p;
}

// An X server of our own, so that its start-up is not timed with the updater.
class Display
{
public:
    explicit Display(const Bench::ScratchDir& dir)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("cannot make a pipe");
        ChildProcess::Options options;
        options.argv = {"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp"};
        options.passFd = fds[1];
        options.stderrFile = dir / "xvfb.err";
        try
        {
            _server = std::make_unique<ChildProcess>(options);
        }
        catch (...)
        {
            ::close(fds[0]);
            ::close(fds[1]);
            throw;
        }
        ::close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        char c = 0;
        while (::poll(&p, 1, 10000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(fds[0]);
        if (number.empty())
            throw std::runtime_error("Xvfb did not start: " + TestSupport::ReadFile(dir / "xvfb.err"));
        _name = ":" + number;
    }
    ~Display() { _server->Stop(); }

    const std::string& Name() const { return _name; }

private:
    std::unique_ptr<ChildProcess> _server;
    std::string _name;
};

// The moments of one update, seen from outside (seconds, realtime clock).
enum Moment
{
    Started,
    DescriptionAsked,
    InstallerAsked,
    Downloaded,
    Confirmed,
    ExtractionBegun,
    Extracted,
    Relaunched,
    MomentCount
};

const char* const PhaseNames[] = {"start",     "description", "download", "verification",
                                  "hand-over", "extraction",  "exit"};
const char* const PhaseBounds[] = {
    "process start -> resources request received",
    "resources request -> installer request received",
    "installer request -> installer file at its full size",
    "full size -> confirm file written",
    "confirm file -> product folder created",
    "product folder -> last entry at its full size",
    "last entry -> relaunched product's file written (mtime)",
};
constexpr int PhaseCount = MomentCount - 1;

using Phases = std::array<double, PhaseCount>;

std::int64_t SizeOf(const std::string& path)
{
    struct stat st = {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

void ClearDownloadFolder()
{
    boost::system::error_code ec;
    fs::remove_all(DownloadFolder, ec);
}

Phases RunUpdater(const Bench::ScratchDir& dir, const Product& product, const ResourcesServer& server,
                  const std::string& display)
{
    ClearDownloadFolder();
    const std::string relaunchOut = dir / "relaunched.txt";
    std::remove(relaunchOut.c_str());
    const std::string last = DownloadFolder + "/" + product.lastEntry;
    const auto archiveSize = static_cast<std::int64_t>(product.content.size());

    ChildProcess::Options options;
    options.argv = {UPDATER_PATH, "--product-sku",          Sku, "--server", server.BaseUrl(), "--",
                    Program,      "--relaunched-by-updater"};
    options.env = {{"DISPLAY", display}, {"SAMPLE_PROGRAM_OUT", relaunchOut}};
    options.stdoutFile = dir / "updater.out";
    options.stderrFile = dir / "updater.err";

    // The server keeps the requests of earlier runs: only new ones count.
    const std::size_t resourcesBefore = server.ResourcesRequests().size();
    const std::size_t installerBefore = server.InstallerRequests().size();
    std::array<double, MomentCount> at{};
    at[Started] = RealNow();
    ChildProcess updater(options);
    while (!updater.Wait(0))
    {
        const double now = RealNow();
        if (now - at[Started] > TimeLimitSeconds)
            throw std::runtime_error("the updater did not end within " + std::to_string(TimeLimitSeconds) + " s");
        if (!at[DescriptionAsked] && server.ResourcesRequests().size() > resourcesBefore)
            at[DescriptionAsked] = now;
        if (!at[InstallerAsked] && server.InstallerRequests().size() > installerBefore)
            at[InstallerAsked] = now;
        if (!at[Downloaded] && SizeOf(InstallerFile) == archiveSize)
            at[Downloaded] = now;
        if (!at[Confirmed] && SizeOf(InstallerFile + ".confirm") >= 0)
            at[Confirmed] = now;
        if (!at[ExtractionBegun] && SizeOf(ProductFolder) >= 0)
            at[ExtractionBegun] = now;
        if (!at[Extracted] && SizeOf(last) == product.lastSize)
            at[Extracted] = now;
        std::this_thread::sleep_for(std::chrono::microseconds(250));
    }
    struct stat st = {};
    if (updater.Status() != 0 || ::stat(relaunchOut.c_str(), &st) != 0)
        throw std::runtime_error("the update failed (status " + std::to_string(updater.Status()) +
                                 "): " + TestSupport::ReadFile(dir / "updater.err"));
    at[Relaunched] = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec * 1e-9;
    for (int m = 1; m < MomentCount; ++m)
        if (!at[m])
            throw std::runtime_error(std::string("the moment that ends the phase \"") + PhaseNames[m - 1] +
                                     "\" was not seen");
    Phases phases{};
    for (int p = 0; p < PhaseCount; ++p)
        phases[p] = at[p + 1] - at[p];
    return phases;
}

struct PipelineTimes
{
    double curl = 0, md5sum = 0, unzip = 0;
    double Total() const { return curl + md5sum + unzip; }
};

PipelineTimes RunPipeline(const Bench::ScratchDir& dir, const ResourcesServer& server)
{
    const std::string file = dir / "pipeline.zip";
    const std::string out = dir / "unzipped";
    boost::system::error_code ec;
    fs::remove_all(out, ec);
    std::remove(file.c_str());
    auto run = [&](const std::vector<std::string>& argv, const std::string& stdoutFile = "") {
        ChildProcess::Options options;
        options.argv = argv;
        options.stdoutFile = stdoutFile;
        return Bench::Seconds([&] {
            if (ChildProcess::Run(options) != 0)
                throw std::runtime_error("failed: " + argv[0]);
        });
    };
    PipelineTimes t;
    t.curl = run({"/usr/bin/curl", "-s", "-o", file, server.BaseUrl() + server.InstallerPath()});
    t.md5sum = run({"/usr/bin/md5sum", file}, dir / "md5.txt");
    if (TestSupport::ReadFile(dir / "md5.txt").substr(0, 32) != ResourcesServer::Md5(server.GetOptions().installer))
        throw std::runtime_error("curl's copy of the archive has another checksum");
    t.unzip = run({"/usr/bin/unzip", "-q", "-o", file, "-d", out});
    return t;
}

// Both results are the product's tree, byte for byte.
void CheckSame(const Bench::ScratchDir& dir, const Product& product, const std::string& installed)
{
    ChildProcess::Options diff;
    diff.argv = {"/usr/bin/diff", "-rq", product.tree + "/" + Sku, installed + "/" + Sku};
    diff.stdoutFile = dir / "diff.txt";
    if (ChildProcess::Run(diff) != 0)
        throw std::runtime_error(installed + " differs from the product: " + TestSupport::ReadFile(dir / "diff.txt"));
}

} // namespace

int main(int argc, char** argv)
{
    Bench::ExitCleanup::Install();
    try
    {
        const int runs = argc > 1 ? std::stoi(argv[1]) : 3;
        if (runs < 1)
            throw std::invalid_argument("runs must be positive");

        Bench::ScratchDir dir;
        std::printf("making the product: %d files ...\n", FileCount);
        std::fflush(stdout);
        const Product product = MakeProduct(dir);
        std::printf("archive %.1f MB (%.1f MiB) of %d files, %.1f MB unpacked: %.1f MB incompressible, %.1f MB "
                    "text (deflates to %.0f %%)\n",
                    static_cast<double>(product.content.size()) / MB,
                    static_cast<double>(product.content.size()) / (1 << 20), FileCount, product.unpacked / MB,
                    product.incompressible / MB, product.compressible / MB, product.ratio * 100);

        ResourcesServer::Options options;
        options.sku = Sku;
        options.version = Version;
        options.installer = product.content;
        const ResourcesServer server(options);
        const Display display(dir);
        std::printf("server: loopback resources fixture %s; display: Xvfb %s, started beforehand\n",
                    server.BaseUrl().c_str(), display.Name().c_str());

        std::printf("waiting for the test lock /tmp/tolmera-ctest.lock ...\n");
        std::fflush(stdout);
        const Bench::FileLock lock("/tmp/tolmera-ctest.lock");
        std::unique_ptr<TestSupport::DownloadFolderGuard> guard = std::make_unique<TestSupport::DownloadFolderGuard>();
        const Bench::ExitCleanup::Step restore([&guard] { guard.reset(); });

        std::printf("phases, read from outside (polled every 0.25 ms):\n");
        for (int p = 0; p < PhaseCount; ++p)
            std::printf("  %-12s %s\n", PhaseNames[p], PhaseBounds[p]);

        std::vector<std::vector<double>> phaseRuns(PhaseCount);
        std::vector<double> totals, curl, md5sum, unzip, pipelineTotals;
        for (int run = 0; run < runs; ++run)
        {
            const Phases phases = RunUpdater(dir, product, server, display.Name());
            double total = 0;
            for (int p = 0; p < PhaseCount; ++p)
            {
                phaseRuns[p].push_back(phases[p]);
                total += phases[p];
            }
            totals.push_back(total);
            if (run == 0)
                CheckSame(dir, product, DownloadFolder);

            const PipelineTimes t = RunPipeline(dir, server);
            if (run == 0)
                CheckSame(dir, product, dir / "unzipped");
            curl.push_back(t.curl);
            md5sum.push_back(t.md5sum);
            unzip.push_back(t.unzip);
            pipelineTotals.push_back(t.Total());

            std::printf("run %d: updater %.3f s (", run + 1, total);
            for (int p = 0; p < PhaseCount; ++p)
                std::printf("%s%s %.3f", p ? ", " : "", PhaseNames[p], phases[p]);
            std::printf(")   pipeline %.3f s (curl %.3f, md5sum %.3f, unzip %.3f)\n", t.Total(), t.curl, t.md5sum,
                        t.unzip);
            std::fflush(stdout);
        }
        ClearDownloadFolder();

        std::vector<double> medians;
        double sum = 0;
        for (const auto& values : phaseRuns)
        {
            medians.push_back(Bench::Median(values));
            sum += medians.back();
        }
        std::printf("medians of %d runs, taken in turn:\n", runs);
        std::printf("  %-14s %8s %7s\n", "updater phase", "seconds", "share");
        for (int p = 0; p < PhaseCount; ++p)
            std::printf("  %-14s %8.3f %6.1f %%\n", PhaseNames[p], medians[p], 100 * medians[p] / sum);
        const double ours = Bench::Median(totals), theirs = Bench::Median(pipelineTotals);
        std::printf("  %-14s %8.3f\n", "updater total", ours);
        std::printf("  %-14s %8.3f (curl %.3f, md5sum %.3f, unzip %.3f)\n", "pipeline total", theirs,
                    Bench::Median(curl), Bench::Median(md5sum), Bench::Median(unzip));
        std::printf("ratio (pipeline / updater): %.2fx   (above 1: the updater is faster; goal 1.1x)\n", theirs / ours);
        return 0;
    }
    catch (const std::exception& e)
    {
        std::cerr << "bench_install: " << e.what() << std::endl;
        return 1;
    }
}
