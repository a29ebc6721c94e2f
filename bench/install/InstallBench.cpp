// The whole update of ".zip" installers by the real updater, from its start
// to the relaunch of the product, against the fastest plain pipelines for
// the same archive from the same server, in one run:
//     curl -s -o f && md5sum f && unzip -q f
//     curl -s -o f && md5sum f && bsdtar -xf f
// Each round runs the three once, in an order that changes from round to
// round (every order in turn, so each goes first as often as the others);
// before each timed run, untimed, every output is removed (the download
// folder, which is also the install destination, the pipelines' file and
// folder) and the disk written back (sync), so that no run pays for another's
// writes. Reported per installer: medians with their spread (min-max), the
// updater phase by phase, each ratio as the pipeline's time over the
// updater's, and the updater's peak memory (its peak resident set, from the
// kernel's account of the ended process); then all installers side by side.
//
// The installers (ProductArchive.h): mixed ones of about 20 MB, 200 MB and
// 1 GB (mostly small files, some large, text and incompressible bytes), and
// one of 10,000 small files. nginx from the system serves each and its
// resources answer (the loopback fixture's answer, pointing at nginx) as
// static files on an ephemeral loopback port; the updater runs on an Xvfb
// display started beforehand (not timed) and installs into the download
// folder /tmp/Tolmera, which is kept aside and put back (the machine-wide
// test lock is held while the contenders run).
//
// The phases are read from outside, without touching the updater: nginx's
// log of the resources request and of the installer request (when their
// first byte came), and, polled every 0.25 ms, the installer file's size, the
// confirm file, the product's folder, the archive's last entry at its full
// size, then the modification time of the file that the relaunched product
// writes.
// Usage: bench_install [ROUNDS] [INSTALLER...]   (default 6 rounds, every
// installer; INSTALLER: mixed-20MB, mixed-200MB, mixed-1GB, small-10k)

#include "bench/install/ProductArchive.h"
#include "bench/support/ChildProcess.h"
#include "bench/support/ExitCleanup.h"
#include "bench/support/FileLock.h"
#include "bench/support/NginxServer.h"
#include "bench/support/ScratchDir.h"
#include "bench/support/Timing.h"

#include "tests/support/DownloadFolderGuard.h"
#include "tests/support/ResourcesServer.h"
#include "tests/support/TempDir.h"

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
using Bench::ProductArchive;
using TestSupport::ResourcesServer;

namespace
{

constexpr double MB = 1e6;
constexpr int TimeLimitSeconds = 300;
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
    ProductServer(const Bench::ScratchDir& dir, const Bench::ProductArchive& product)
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
        Bench::WriteFile(root + _resourcesPath, answer);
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

// One run of the updater: its phases, and its peak memory in MiB.
struct UpdaterRun
{
    Phases phases{};
    double peakMiB = 0;
};

UpdaterRun RunUpdater(const Bench::ScratchDir& dir, const Bench::ProductArchive& product, const ProductServer& server,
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
    UpdaterRun run;
    for (int p = 0; p < PhaseCount; ++p)
        run.phases[p] = at[p + 1] - at[p];
    run.peakMiB = static_cast<double>(updater.MaxRssKiB()) / 1024;
    return run;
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
void CheckSame(const Bench::ScratchDir& dir, const Bench::ProductArchive& product, const std::string& installed)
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

// What one installer's rounds gave, for the table of all of them.
struct InstallerResult
{
    std::string name;
    int files = 0;
    double archiveMB = 0, updater = 0, unzip = 0, bsdtar = 0, peakMiB = 0, hiPeakMiB = 0;
};

InstallerResult MeasureInstaller(const Bench::ProductArchive& product, const std::string& name,
                                 const Bench::ScratchDir& dir, const ProductServer& server, const std::string& display,
                                 int rounds)
{
    std::printf("\n== %s: archive %.1f MB (%.1f MiB) of %d files, %.1f MB unpacked: %.1f MB incompressible, %.1f MB "
                "text (deflates to %.0f %%)\n",
                name.c_str(), static_cast<double>(product.archiveSize) / MB,
                static_cast<double>(product.archiveSize) / (1 << 20), product.files, product.unpacked / MB,
                product.incompressible / MB, product.compressible / MB, product.ratio * 100);
    const PipelinePaths paths = {dir / "pipeline.zip", dir / "unpacked"};
    const Extractor* const extractors[] = {&Unzip, &Bsdtar};
    const char* const names[] = {"updater", "unzip", "bsdtar"};
    const auto orders = Orders();
    std::vector<std::vector<double>> phaseRuns(PhaseCount);
    std::vector<double> updaterTotals, peaks;
    PipelineRuns pipelines[2];
    for (int round = 0; round < rounds; ++round)
    {
        UpdaterRun run;
        PipelineTimes times[2];
        std::string order;
        for (const int who : orders[static_cast<std::size_t>(round) % orders.size()])
        {
            order += std::string(order.empty() ? "" : ", ") + names[who];
            Settle(dir, paths);
            if (who == 0)
            {
                run = RunUpdater(dir, product, server, display);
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
        const Phases& phases = run.phases;
        for (int p = 0; p < PhaseCount; ++p)
            phaseRuns[p].push_back(phases[p]);
        updaterTotals.push_back(Total(phases));
        peaks.push_back(run.peakMiB);
        std::printf("round %d (%s): updater %.3f s, peak %.1f MiB (", round + 1, order.c_str(), Total(phases),
                    run.peakMiB);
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
    std::printf("  %-16s %s MiB\n", "updater peak", Spread(peaks).Text("%.1f").c_str());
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
    std::printf("ratios, the pipeline's time over the updater's (above 1, the updater is faster); the median\n"
                "times' ratio, then the spread of each round's ratio:\n");
    for (int e = 0; e < 2; ++e)
    {
        const PipelineRuns& r = pipelines[e];
        const std::string extractor = extractors[e]->name;
        PrintRatio("whole: curl && md5sum && " + extractor + " / updater", r.total, updaterTotals);
        std::vector<double> curlAndSum;
        for (int i = 0; i < rounds; ++i)
            curlAndSum.push_back(r.curl[i] + r.md5sum[i]);
        PrintRatio("  curl + md5sum / download + verification", curlAndSum, fetched);
        PrintRatio("  " + extractor + " / extraction", r.extract, extracted);
    }
    std::fflush(stdout);

    InstallerResult result;
    result.name = name;
    result.files = product.files;
    result.archiveMB = static_cast<double>(product.archiveSize) / MB;
    result.updater = Bench::Median(updaterTotals);
    result.unzip = Bench::Median(pipelines[0].total);
    result.bsdtar = Bench::Median(pipelines[1].total);
    result.peakMiB = Bench::Median(peaks);
    result.hiPeakMiB = *std::max_element(peaks.begin(), peaks.end());
    return result;
}

// One installer with its own folder, archive and server.
struct Installer
{
    std::string name;
    std::unique_ptr<Bench::ScratchDir> dir;
    ProductArchive product;
    std::unique_ptr<ProductServer> server;
};

} // namespace

int main(int argc, char** argv)
{
    Bench::ExitCleanup::Install();
    try
    {
        const int rounds = argc > 1 ? std::stoi(argv[1]) : DefaultRounds;
        if (rounds < 1)
            throw std::invalid_argument("rounds must be positive");
        std::vector<Bench::ProductShape> shapes;
        for (int a = 2; a < argc; ++a)
        {
            const auto& all = Bench::BenchShapes();
            const auto found =
                std::find_if(all.begin(), all.end(), [&](const auto& s) { return s.name == std::string(argv[a]); });
            if (found == all.end())
                throw std::invalid_argument(std::string("no installer ") + argv[a]);
            shapes.push_back(*found);
        }
        if (shapes.empty())
            shapes = Bench::BenchShapes();

        // Made before the lock is taken: the 1 GB installer takes a while.
        std::vector<Installer> installers;
        for (const auto& shape : shapes)
        {
            std::printf("making the installer %s ...\n", shape.name);
            std::fflush(stdout);
            Installer installer;
            installer.name = shape.name;
            installer.dir = std::make_unique<Bench::ScratchDir>();
            installer.product = Bench::MakeProductArchive(installer.dir->Path(), Sku, SAMPLE_PROGRAM_PATH, shape);
            installer.server = std::make_unique<ProductServer>(*installer.dir, installer.product);
            installers.push_back(std::move(installer));
        }
        const Bench::ScratchDir dir;
        const Display display(dir);
        std::printf("server: nginx %s, static files, sendfile on; display: Xvfb %s, started beforehand\n",
                    Bench::NginxServer::Program, display.Name().c_str());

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

        std::vector<InstallerResult> results;
        for (const auto& installer : installers)
            results.push_back(MeasureInstaller(installer.product, installer.name, *installer.dir, *installer.server,
                                               display.Name(), rounds));

        std::printf("\nall installers, medians of %d rounds (ratio: the pipeline's time over the updater's; goals:\n"
                    "at least 1.0x against unzip everywhere and against bsdtar on mixed-200MB; peak at most 48 MiB):\n",
                    rounds);
        std::printf("  %-12s %7s %9s %9s %9s %7s %9s %7s %16s\n", "installer", "files", "MB", "updater", "unzip",
                    "ratio", "bsdtar", "ratio", "peak MiB (max)");
        for (const auto& r : results)
            std::printf("  %-12s %7d %9.1f %8.3fs %8.3fs %6.2fx %8.3fs %6.2fx %8.1f (%5.1f)\n", r.name.c_str(), r.files,
                        r.archiveMB, r.updater, r.unzip, r.unzip / r.updater, r.bsdtar, r.bsdtar / r.updater, r.peakMiB,
                        r.hiPeakMiB);
        return 0;
    }
    catch (const std::exception& e)
    {
        std::cerr << "bench_install: " << e.what() << std::endl;
        return 1;
    }
}
