// The whole update of a large ".zip" by the real updater, from its start to
// the relaunch of the product, against the fastest plain pipelines for the
// same archive from the same server, in one run:
//     curl -s -o f && md5sum f && unzip -q f
//     curl -s -o f && md5sum f && bsdtar -xf f
// Each round runs the three once, in an order that changes from round to
// round (every order in turn, so each goes first as often as the others);
// before each timed run, untimed, every output is removed (the download
// folder, which is also the install destination, the pipelines' file and
// folder) and the disk written back (sync), so that no run pays for another's
// writes. Reported: medians with their spread (min-max), the updater phase by
// phase, and each ratio as the pipeline's time over the updater's.
//
// The archive: 2,000 files of about 350 MB in all, compressible text and
// incompressible bytes mixed so that the archive is about 200 MB. nginx from
// the system serves it and the resources answer (the loopback fixture's
// answer, pointing at nginx) as static files on an ephemeral loopback port;
// the updater runs on an Xvfb display started beforehand (not timed) and
// installs into the download folder /tmp/Tolmera, which is kept aside and
// put back (the machine-wide test lock is held for the whole run).
//
// The phases are read from outside, without touching the updater: nginx's
// log of the resources request and of the installer request (when their
// first byte came), and, polled every 0.25 ms, the installer file's size, the
// confirm file, the product's folder, the archive's last entry at its full
// size, then the modification time of the file that the relaunched product
// writes.
// Usage: bench_install [ROUNDS]   (default 6)

#include "basictools/CopyFile.h"
#include "bench/support/ChildProcess.h"
#include "bench/support/ExitCleanup.h"
#include "bench/support/FileLock.h"
#include "bench/support/NginxServer.h"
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

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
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
constexpr int DefaultRounds = 6; // every order of the three once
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
    std::string archive; ///< path of the ".zip"
    std::int64_t archiveSize = 0;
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
    p.archiveSize = static_cast<std::int64_t>(fs::file_size(p.archive));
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

// nginx serving, as static files, the resources answer at the updater's
// request path and the archive at the path that answer gives. The answer is
// the loopback fixture's own (ResourcesServer::AnswerText) with the
// fixture's address replaced by nginx's.
class ProductServer
{
public:
    ProductServer(const Bench::ScratchDir& dir, const Product& product)
    {
        ResourcesServer::Options options;
        options.sku = Sku;
        options.version = Version;
        options.installer = TestSupport::ReadExistingFile(product.archive);
        ResourcesServer fixture(options);
        fixture.Stop();
        _resourcesPath = fixture.ResourcesPath();
        _installerPath = fixture.InstallerPath();
        _md5 = ResourcesServer::Md5(options.installer);

        const std::string root = dir / "www";
        fs::create_directories(fs::path(root + _installerPath).parent_path());
        fs::create_hard_link(product.archive, root + _installerPath);
        _nginx = std::make_unique<Bench::NginxServer>(root);

        std::string answer = fixture.AnswerText();
        const std::string from = fixture.BaseUrl() + "/", to = _nginx->HttpUrl("/");
        std::size_t at = answer.find(from);
        if (at == std::string::npos)
            throw std::runtime_error("the resources answer does not name the fixture's address: " + answer);
        for (; at != std::string::npos; at = answer.find(from, at + to.size()))
            answer.replace(at, from.size(), to);
        WriteFile(root + _resourcesPath, answer);
    }

    std::string BaseUrl() const { return _nginx->HttpUrl(""); }
    std::string InstallerUrl() const { return _nginx->HttpUrl(_installerPath); }
    const std::string& ResourcesPath() const { return _resourcesPath; }
    const std::string& InstallerPath() const { return _installerPath; }
    const std::string& Md5() const { return _md5; }

    std::vector<Bench::NginxServer::Request> Requests() const { return _nginx->Requests(); }

private:
    std::string _resourcesPath, _installerPath, _md5;
    std::unique_ptr<Bench::NginxServer> _nginx;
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

enum Phase
{
    StartPhase,
    DescriptionPhase,
    DownloadPhase,
    VerificationPhase,
    HandOverPhase,
    ExtractionPhase,
    ExitPhase,
    PhaseCount
};
static_assert(PhaseCount == MomentCount - 1, "a phase between each two moments");

const char* const PhaseNames[] = {"start",     "description", "download", "verification",
                                  "hand-over", "extraction",  "exit"};
const char* const PhaseBounds[] = {
    "process start -> resources request's first byte at nginx",
    "resources request -> installer request's first byte at nginx",
    "installer request -> installer file at its full size",
    "full size -> confirm file written",
    "confirm file -> product folder created",
    "product folder -> last entry at its full size",
    "last entry -> relaunched product's file written (mtime)",
};

using Phases = std::array<double, PhaseCount>;

double Total(const Phases& phases)
{
    double total = 0;
    for (const double p : phases)
        total += p;
    return total;
}

std::int64_t SizeOf(const std::string& path)
{
    struct stat st = {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

void RemoveAll(const std::string& path)
{
    boost::system::error_code ec;
    fs::remove_all(path, ec);
}

// Where the pipelines put their copy and its contents.
struct PipelinePaths
{
    std::string file, out;
};

// Untimed, before every timed run: no output of any earlier run is left,
// and nothing is left to write back.
void Settle(const Bench::ScratchDir& dir, const PipelinePaths& paths)
{
    RemoveAll(DownloadFolder);
    RemoveAll(dir / "relaunched.txt");
    RemoveAll(paths.file);
    RemoveAll(paths.out);
    fs::create_directories(paths.out);
    ::sync();
}

// The first request for `target` among those logged after the first `skip`.
double ReceivedAt(const std::vector<Bench::NginxServer::Request>& requests, std::size_t skip, const std::string& target)
{
    for (std::size_t i = skip; i < requests.size(); ++i)
        if (requests[i].method == "GET" && requests[i].target == target)
            return requests[i].received;
    return 0;
}

Phases RunUpdater(const Bench::ScratchDir& dir, const Product& product, const ProductServer& server,
                  const std::string& display)
{
    const std::string relaunchOut = dir / "relaunched.txt";
    const std::string last = DownloadFolder + "/" + product.lastEntry;

    ChildProcess::Options options;
    options.argv = {UPDATER_PATH, "--product-sku",          Sku, "--server", server.BaseUrl(), "--",
                    Program,      "--relaunched-by-updater"};
    options.env = {{"DISPLAY", display}, {"SAMPLE_PROGRAM_OUT", relaunchOut}};
    options.stdoutFile = dir / "updater.out";
    options.stderrFile = dir / "updater.err";

    // nginx's log keeps the requests of earlier runs: only new ones count.
    const std::size_t logged = server.Requests().size();
    std::array<double, MomentCount> at{};
    at[Started] = RealNow();
    ChildProcess updater(options);
    while (!updater.Wait(0))
    {
        const double now = RealNow();
        if (now - at[Started] > TimeLimitSeconds)
            throw std::runtime_error("the updater did not end within " + std::to_string(TimeLimitSeconds) + " s");
        if (!at[Downloaded] && SizeOf(InstallerFile) == product.archiveSize)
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
    const auto requests = server.Requests();
    at[DescriptionAsked] = ReceivedAt(requests, logged, server.ResourcesPath());
    at[InstallerAsked] = ReceivedAt(requests, logged, server.InstallerPath());
    for (int m = 1; m < MomentCount; ++m)
        if (!at[m])
            throw std::runtime_error(std::string("the moment that ends the phase \"") + PhaseNames[m - 1] +
                                     "\" was not seen");
    Phases phases{};
    for (int p = 0; p < PhaseCount; ++p)
        phases[p] = at[p + 1] - at[p];
    return phases;
}

// A pipeline's last step: its name, and its command for the archive and the
// folder to unpack it in.
struct Extractor
{
    const char* name;
    std::function<ChildProcess::Options(const std::string& file, const std::string& out)> command;
};

const Extractor Unzip = {"unzip", [](const std::string& file, const std::string& out) {
                             ChildProcess::Options options;
                             options.argv = {"/usr/bin/unzip", "-q", "-o", file, "-d", out};
                             return options;
                         }};
const Extractor Bsdtar = {"bsdtar", [](const std::string& file, const std::string& out) {
                              ChildProcess::Options options;
                              options.argv = {"/usr/bin/bsdtar", "-xf", file};
                              options.workDir = out;
                              return options;
                          }};

struct PipelineTimes
{
    double curl = 0, md5sum = 0, extract = 0;
    double Total() const { return curl + md5sum + extract; }
};

PipelineTimes RunPipeline(const Bench::ScratchDir& dir, const ProductServer& server, const PipelinePaths& paths,
                          const Extractor& extractor)
{
    auto run = [&](const ChildProcess::Options& options) {
        return Bench::Seconds([&] {
            if (ChildProcess::Run(options) != 0)
                throw std::runtime_error("failed: " + options.argv[0]);
        });
    };
    auto command = [](const std::vector<std::string>& argv, const std::string& stdoutFile = "") {
        ChildProcess::Options options;
        options.argv = argv;
        options.stdoutFile = stdoutFile;
        return options;
    };
    PipelineTimes t;
    t.curl = run(command({"/usr/bin/curl", "-s", "-o", paths.file, server.InstallerUrl()}));
    t.md5sum = run(command({"/usr/bin/md5sum", paths.file}, dir / "md5.txt"));
    t.extract = run(extractor.command(paths.file, paths.out));
    if (TestSupport::ReadFile(dir / "md5.txt").substr(0, 32) != server.Md5())
        throw std::runtime_error("curl's copy of the archive has another checksum");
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

// A median with the least and the greatest of its values.
struct Spread
{
    double median = 0, min = 0, max = 0;

    explicit Spread(const std::vector<double>& values)
        : median(Bench::Median(values)),
          min(*std::min_element(values.begin(), values.end())),
          max(*std::max_element(values.begin(), values.end()))
    {
    }

    std::string Text(const char* format = "%.3f") const
    {
        char text[96];
        const std::string f = std::string(format) + " (" + format + "-" + format + ")";
        std::snprintf(text, sizeof text, f.c_str(), median, min, max);
        return text;
    }
};

// Every order of the three contenders, one per round in turn.
std::vector<std::array<int, 3>> Orders()
{
    std::vector<std::array<int, 3>> orders;
    std::array<int, 3> order = {0, 1, 2};
    do
        orders.push_back(order);
    while (std::next_permutation(order.begin(), order.end()));
    return orders;
}

// One pipeline's times over the rounds, step by step.
struct PipelineRuns
{
    std::vector<double> curl, md5sum, extract, total;

    void Add(const PipelineTimes& t)
    {
        curl.push_back(t.curl);
        md5sum.push_back(t.md5sum);
        extract.push_back(t.extract);
        total.push_back(t.Total());
    }
};

// The pipeline's time over the updater's: the ratio of the medians, and
// the spread of the rounds' own ratios.
void PrintRatio(const std::string& what, const std::vector<double>& pipeline, const std::vector<double>& updater)
{
    std::vector<double> rounds;
    for (std::size_t i = 0; i < pipeline.size(); ++i)
        rounds.push_back(pipeline[i] / updater[i]);
    const Spread r(rounds);
    std::printf("  %-46s %5.2fx   rounds %.2fx-%.2fx (median %.2fx)\n", what.c_str(),
                Bench::Median(pipeline) / Bench::Median(updater), r.min, r.max, r.median);
}

} // namespace

int main(int argc, char** argv)
{
    Bench::ExitCleanup::Install();
    try
    {
        const int rounds = argc > 1 ? std::stoi(argv[1]) : DefaultRounds;
        if (rounds < 1)
            throw std::invalid_argument("rounds must be positive");

        Bench::ScratchDir dir;
        std::printf("making the product: %d files ...\n", FileCount);
        std::fflush(stdout);
        const Product product = MakeProduct(dir);
        std::printf("archive %.1f MB (%.1f MiB) of %d files, %.1f MB unpacked: %.1f MB incompressible, %.1f MB "
                    "text (deflates to %.0f %%)\n",
                    static_cast<double>(product.archiveSize) / MB, static_cast<double>(product.archiveSize) / (1 << 20),
                    FileCount, product.unpacked / MB, product.incompressible / MB, product.compressible / MB,
                    product.ratio * 100);

        const ProductServer server(dir, product);
        const Display display(dir);
        std::printf("server: nginx %s, static files, sendfile on, %s; display: Xvfb %s, started beforehand\n",
                    Bench::NginxServer::Program, server.BaseUrl().c_str(), display.Name().c_str());

        std::printf("waiting for the test lock /tmp/tolmera-ctest.lock ...\n");
        std::fflush(stdout);
        const Bench::FileLock lock("/tmp/tolmera-ctest.lock");
        std::unique_ptr<TestSupport::DownloadFolderGuard> guard = std::make_unique<TestSupport::DownloadFolderGuard>();
        const Bench::ExitCleanup::Step restore([&guard] { guard.reset(); });

        std::printf("phases, read from outside (nginx's log; files polled every 0.25 ms):\n");
        for (int p = 0; p < PhaseCount; ++p)
            std::printf("  %-12s %s\n", PhaseNames[p], PhaseBounds[p]);
        std::printf("each round: the updater, curl && md5sum && unzip -q, curl && md5sum && bsdtar -xf, in an order\n"
                    "that changes every round; before each run, untimed: outputs removed, sync\n");

        const PipelinePaths paths = {dir / "pipeline.zip", dir / "unpacked"};
        const Extractor* const extractors[] = {&Unzip, &Bsdtar};
        const char* const names[] = {"updater", "unzip", "bsdtar"};
        const auto orders = Orders();
        std::vector<std::vector<double>> phaseRuns(PhaseCount);
        std::vector<double> updaterTotals;
        PipelineRuns pipelines[2];
        for (int round = 0; round < rounds; ++round)
        {
            Phases phases{};
            PipelineTimes times[2];
            std::string order;
            for (const int who : orders[static_cast<std::size_t>(round) % orders.size()])
            {
                order += std::string(order.empty() ? "" : ", ") + names[who];
                Settle(dir, paths);
                if (who == 0)
                {
                    phases = RunUpdater(dir, product, server, display.Name());
                    if (round == 0)
                        CheckSame(dir, product, DownloadFolder);
                }
                else
                {
                    times[who - 1] = RunPipeline(dir, server, paths, *extractors[who - 1]);
                    if (round == 0)
                        CheckSame(dir, product, paths.out);
                }
            }
            for (int p = 0; p < PhaseCount; ++p)
                phaseRuns[p].push_back(phases[p]);
            updaterTotals.push_back(Total(phases));
            std::printf("round %d (%s): updater %.3f s (", round + 1, order.c_str(), Total(phases));
            for (int p = 0; p < PhaseCount; ++p)
                std::printf("%s%s %.3f", p ? ", " : "", PhaseNames[p], phases[p]);
            std::printf(")\n");
            for (int e = 0; e < 2; ++e)
            {
                pipelines[e].Add(times[e]);
                std::printf("    %-6s pipeline %.3f s (curl %.3f, md5sum %.3f, %s %.3f)\n", extractors[e]->name,
                            times[e].Total(), times[e].curl, times[e].md5sum, extractors[e]->name, times[e].extract);
            }
            std::fflush(stdout);
        }
        Settle(dir, paths);

        double sum = 0;
        for (const auto& values : phaseRuns)
            sum += Bench::Median(values);
        std::printf("medians of %d rounds in seconds (min-max):\n", rounds);
        std::printf("  %-16s %-26s %7s\n", "updater phase", "median (min-max)", "share");
        for (int p = 0; p < PhaseCount; ++p)
        {
            const Spread s(phaseRuns[p]);
            std::printf("  %-16s %-26s %5.1f %%\n", PhaseNames[p], s.Text().c_str(), 100 * s.median / sum);
        }
        std::printf("  %-16s %s\n", "updater total", Spread(updaterTotals).Text().c_str());
        for (int e = 0; e < 2; ++e)
        {
            const PipelineRuns& r = pipelines[e];
            std::printf("  %-6s pipeline  %s: curl %s, md5sum %s, %s %s\n", extractors[e]->name,
                        Spread(r.total).Text().c_str(), Spread(r.curl).Text().c_str(), Spread(r.md5sum).Text().c_str(),
                        extractors[e]->name, Spread(r.extract).Text().c_str());
        }

        // The updater's download and its check, beside curl and md5sum.
        std::vector<double> fetched, extracted;
        for (int i = 0; i < rounds; ++i)
        {
            fetched.push_back(phaseRuns[DownloadPhase][i] + phaseRuns[VerificationPhase][i]);
            extracted.push_back(phaseRuns[ExtractionPhase][i]);
        }
        std::printf("ratios, the pipeline's time over the updater's (the updater's speed relative to the\n"
                    "pipeline's: above 1, the updater is faster; goal 1.1x for the whole update); the median\n"
                    "times' ratio, then the spread of each round's ratio:\n");
        for (int e = 0; e < 2; ++e)
        {
            const PipelineRuns& r = pipelines[e];
            const std::string name = extractors[e]->name;
            PrintRatio("whole: curl && md5sum && " + name + " / updater", r.total, updaterTotals);
            std::vector<double> curlAndSum;
            for (int i = 0; i < rounds; ++i)
                curlAndSum.push_back(r.curl[i] + r.md5sum[i]);
            PrintRatio("  curl + md5sum / download + verification", curlAndSum, fetched);
            PrintRatio("  " + name + " / extraction", r.extract, extracted);
        }
        return 0;
    }
    catch (const std::exception& e)
    {
        std::cerr << "bench_install: " << e.what() << std::endl;
        return 1;
    }
}
