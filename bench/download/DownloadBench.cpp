// Measures the downloader side by side with curl and md5sum in one run,
// each pair timed in turn (A B A B ...) and reported as medians:
//   against nginx from the system (sendfile on) on loopback, a 1.9 GiB file:
//     the transfer alone over HTTP and over HTTPS (a throwaway test CA)
//     against `curl -s -o`, the verified download against
//     `curl -s -o f && md5sum f` and `curl -s | tee f | md5sum` (hashing while
//     downloading, as ours does), and the peak resident memory of a download,
//     plain and verified as the updater verifies;
//   against the loopback fixture (tests/support), as before: the transfer,
//     Md5OfFile against `md5sum`, the verified download, and the peak
//     resident memory for a 32 MiB and a larger file.
// A ratio is curl's (or md5sum's) time divided by ours: above 1, ours is faster.
// With --busy, all of it runs a second time while CPU hogs (one per processor,
// or N) keep the machine busy, and the ratios of both passes end the output.
// Usage: bench_download [--busy[=N]] [FIXTURE_MiB [NGINX_MiB [RUNS]]]   (default 512 1946 3)

#include "bench/support/ChildProcess.h"
#include "bench/support/ExitCleanup.h"
#include "bench/support/NginxServer.h"
#include "bench/support/ScratchDir.h"
#include "bench/support/Timing.h"

#include "basictools/Paths.h"
#include "updatemanager/src/transfer/BackgroundDownloader.h"
#include "updatemanager/src/transfer/FileChecks.h"
#include "updatemanager/src/transfer/SSLContextInitializer.h"

#include "tests/support/LoopbackServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using Bench::ChildProcess;
using Tolmera::UpdateManager::BackgroundDownloader;
using Tolmera::UpdateManager::DownloadStatus;

namespace
{

constexpr std::int64_t MiB = 1024 * 1024;

// Each comparison's ratio in the order printed, for the table of both passes.
using Ratios = std::vector<std::pair<std::string, double>>;

void MakeFile(const std::string& path, std::size_t mib)
{
    std::mt19937_64 random(1);
    std::vector<std::uint64_t> block(MiB / 8);
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < mib; ++i)
    {
        for (auto& word : block)
            word = random();
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

void Run(const std::vector<std::string>& argv)
{
    ChildProcess::Options options;
    options.argv = argv;
    if (ChildProcess::Run(options) != 0)
        throw std::runtime_error("failed: " + argv[0] + " " + argv.back());
}

// The clients we compare with, as a user would type them.
struct Curl
{
    std::string caFile; // "" for HTTP

    void Fetch(const std::string& url, const std::string& out) const
    {
        std::remove(out.c_str());
        std::vector<std::string> argv = {"/usr/bin/curl", "-s"};
        if (!caFile.empty())
            argv.insert(argv.end(), {"--cacert", caFile});
        argv.insert(argv.end(), {"-o", out, url});
        Run(argv);
    }
    void FetchAndSum(const std::string& url, const std::string& out) const
    {
        Fetch(url, out);
        Run({"/usr/bin/md5sum", out});
    }
    // Hashing while downloading, as ours does: curl | tee FILE | md5sum.
    void FetchTeeSum(const std::string& url, const std::string& out) const
    {
        std::remove(out.c_str());
        std::vector<std::string> argv = {
            "/bin/sh", "-c", "/usr/bin/curl -s \"$@\" | /usr/bin/tee \"$0\" | /usr/bin/md5sum >/dev/null", out};
        if (!caFile.empty())
            argv.insert(argv.end(), {"--cacert", caFile});
        argv.push_back(url);
        Run(argv);
    }
};

DownloadStatus Download(const std::string& url, const std::string& destination, const std::string& checksum,
                        std::int64_t size)
{
    std::remove(destination.c_str());
    BackgroundDownloader downloader;
    BackgroundDownloader::Data data;
    data.url = url;
    data.destination = destination;
    data.checksum = checksum;
    data.expectedSize = size;
    downloader.StartDownload(data);
    while (downloader.GetStatus() == DownloadStatus::Idle || downloader.GetStatus() == DownloadStatus::Downloading)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return downloader.GetStatus();
}

void MustDownload(const std::string& url, const std::string& destination, const std::string& checksum,
                  std::int64_t size)
{
    const DownloadStatus status = Download(url, destination, checksum, size);
    if (status != DownloadStatus::Complete)
        throw std::runtime_error("our download of " + url + " ended with status " +
                                 std::to_string(static_cast<int>(status)));
}

long PeakKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

std::string Self()
{
    const std::string path = Tolmera::GetExecutablePath();
    if (path.empty())
        throw std::runtime_error("cannot find this program's path");
    return path;
}

// Peak resident memory of one download in a process of its own (this
// program with "--download URL DEST SIZE"), in MiB.
// The peak resident memory of a download in a process of its own, verified
// against `checksum` ("" for none) as the updater verifies.
double ChildPeakMiB(const Bench::ScratchDir& dir, const std::string& url, const std::string& destination,
                    std::int64_t size, const std::string& checksum = "")
{
    ChildProcess::Options options;
    options.argv = {Self(), "--download", url, destination, std::to_string(size), checksum};
    options.stdoutFile = dir / "peak.txt";
    options.stderrFile = dir / "peak.err";
    if (ChildProcess::Run(options) != 0)
        throw std::runtime_error("the memory probe's download of " + url +
                                 " failed: " + TestSupport::ReadFile(dir / "peak.err"));
    std::remove(destination.c_str());
    return std::stol(TestSupport::ReadFile(dir / "peak.txt")) / 1024.0;
}

void Line(Ratios& ratios, const std::string& what, double mib, const std::pair<double, double>& times,
          const char* theirName)
{
    const auto [ours, theirs] = times;
    std::printf("  %-30s ours %6.3f s %7.1f MiB/s   %-16s %6.3f s %7.1f MiB/s   ratio %.2fx\n", what.c_str(), ours,
                mib / ours, theirName, theirs, mib / theirs, theirs / ours);
    std::fflush(stdout);
    ratios.emplace_back(what, theirs / ours);
}

// Keeps a processor busy until it is killed (a CPU hog of the busy pass).
int HogMain()
{
    volatile std::uint64_t spin = 0;
    for (;;)
        spin = spin + 1;
}

// `count` CPU hogs, each a process of its own running this program with
// "--hog", for the object's time.
class CpuHogs
{
public:
    explicit CpuHogs(unsigned count)
    {
        ChildProcess::Options options;
        options.argv = {Self(), "--hog"};
        for (unsigned i = 0; i < count; ++i)
            _hogs.push_back(std::make_unique<ChildProcess>(options));
    }

private:
    std::vector<std::unique_ptr<ChildProcess>> _hogs;
};

int ProbeMain(char** argv)
{
    Poco::Tolmera::SSLContextInitializer tls; // as in the updater: set up once, before the first request
    const auto status = Download(argv[2], argv[3], argv[5], std::stoll(argv[4]));
    std::printf("%ld\n", PeakKiB());
    return status == DownloadStatus::Complete ? 0 : 1;
}

void AgainstNginx(const Bench::ScratchDir& dir, const TestSupport::TestCertificates& certs, std::size_t mib, int runs,
                  Ratios& ratios)
{
    ::mkdir((dir / "www").c_str(), 0755);
    const std::string file = dir / "www/big.bin";
    MakeFile(file, mib);
    const std::int64_t size = static_cast<std::int64_t>(mib) * MiB;
    const std::string checksum = Tolmera::UpdateManager::Md5OfFile(file);
    Bench::NginxServer nginx(dir / "www", certs.ServerCertFile(), certs.ServerKeyFile());
    const std::string out = dir / "out.bin";
    const double m = static_cast<double>(mib);

    std::printf("nginx %s, sendfile on, %zu MiB file (%.2f GiB), medians of %d runs each, taken in turn:\n",
                Bench::NginxServer::Program, mib, m / 1024.0, runs);
    struct Scheme
    {
        const char* name;
        std::string url;
        Curl curl;
    };
    const Scheme schemes[] = {{"HTTP", nginx.HttpUrl("/big.bin"), Curl{}},
                              {"HTTPS", nginx.HttpsUrl("/big.bin"), Curl{certs.CaFile()}}};
    // Each run starts without the file and with nothing left to write back:
    // 1.9 GiB of dirty pages from the run before would otherwise throttle
    // whichever side runs next.
    const auto settle = [&] {
        std::remove(out.c_str());
        ::sync();
    };
    for (const Scheme& s : schemes)
    {
        Line(ratios, std::string(s.name) + " transfer", m,
             Bench::Alternate(
                 runs, [&] { MustDownload(s.url, out, "", size); }, [&] { s.curl.Fetch(s.url, out); }, settle),
             s.curl.caFile.empty() ? "curl" : "curl --cacert");
        Line(ratios, std::string(s.name) + " verified download", m,
             Bench::Alternate(
                 runs, [&] { MustDownload(s.url, out, checksum, size); }, [&] { s.curl.FetchAndSum(s.url, out); },
                 settle),
             "curl && md5sum");
        Line(ratios, std::string(s.name) + " verified, hashed as it comes", m,
             Bench::Alternate(
                 runs, [&] { MustDownload(s.url, out, checksum, size); }, [&] { s.curl.FetchTeeSum(s.url, out); },
                 settle),
             "curl|tee|md5sum");
    }
    std::remove(out.c_str());
    const double http = ChildPeakMiB(dir, schemes[0].url, dir / "m.bin", size);
    const double https = ChildPeakMiB(dir, schemes[1].url, dir / "m.bin", size);
    const double verified = ChildPeakMiB(dir, schemes[1].url, dir / "m.bin", size, checksum);
    std::printf("  peak resident memory of a %zu MiB download: HTTP %.1f MiB, HTTPS %.1f MiB, HTTPS verified as the "
                "updater does %.1f MiB (goal: at most 32)\n",
                mib, http, https, verified);
    std::remove(file.c_str());
}

void AgainstFixture(const Bench::ScratchDir& dir, std::size_t mib, int runs, Ratios& ratios)
{
    const std::string big = dir / "fixture-big.bin";
    const std::string small = dir / "fixture-small.bin";
    MakeFile(big, mib);
    MakeFile(small, 32);
    const std::int64_t bigSize = static_cast<std::int64_t>(mib) * MiB;

    TestSupport::LoopbackServer server;
    server.ServeFile("/big.bin", big);
    server.ServeFile("/small.bin", small);
    const std::string url = server.Url("/big.bin");
    const std::string out = dir / "out.bin";
    const std::string checksum = Tolmera::UpdateManager::Md5OfFile(big);
    const double m = static_cast<double>(mib);
    const Curl curl;
    std::printf("loopback fixture (tests/support LoopbackServer), %zu MiB file, medians of %d runs each:\n", mib, runs);

    Line(ratios, "(a) transfer", m,
         Bench::Alternate(
             runs, [&] { MustDownload(url, out, "", bigSize); }, [&] { curl.Fetch(url, out); }),
         "curl");
    Line(ratios, "(b) MD5", m,
         Bench::Alternate(
             runs, [&] { Tolmera::UpdateManager::Md5OfFile(big); },
             [&] {
                 Run({"/usr/bin/md5sum", big});
             }),
         "md5sum");
    Line(ratios, "(c) download with verification", m,
         Bench::Alternate(
             runs, [&] { MustDownload(url, out, checksum, bigSize); }, [&] { curl.FetchAndSum(url, out); }),
         "curl && md5sum");
    std::remove(out.c_str());

    const double peakSmall = ChildPeakMiB(dir, server.Url("/small.bin"), dir / "m1.bin", 32 * MiB);
    const double peakBig = ChildPeakMiB(dir, url, dir / "m2.bin", bigSize);
    std::printf("  (d) peak resident memory: 32 MiB file %.1f MiB, %zu MiB file %.1f MiB\n", peakSmall, mib, peakBig);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 6 && std::string(argv[1]) == "--download")
        return ProbeMain(argv);
    if (argc == 2 && std::string(argv[1]) == "--hog")
        return HogMain();

    Bench::ExitCleanup::Install();
    try
    {
        std::vector<std::string> args(argv + 1, argv + argc);
        unsigned hogs = 0; // no busy pass
        if (!args.empty() && args[0].rfind("--busy", 0) == 0)
        {
            const std::string& option = args[0];
            if (option == "--busy")
                hogs = std::max(1u, std::thread::hardware_concurrency());
            else if (option.rfind("--busy=", 0) == 0)
                hogs = static_cast<unsigned>(std::stoul(option.substr(7)));
            else
                throw std::invalid_argument("unknown option " + option);
            if (hogs < 1)
                throw std::invalid_argument("--busy needs one CPU hog at least");
            args.erase(args.begin());
        }
        const std::size_t fixtureMib = args.size() > 0 ? std::stoul(args[0]) : 512;
        const std::size_t nginxMib = args.size() > 1 ? std::stoul(args[1]) : 1946;
        const int runs = args.size() > 2 ? std::stoi(args[2]) : 3;
        if (fixtureMib < 1 || nginxMib < 1 || runs < 1)
            throw std::invalid_argument("sizes and runs must be positive");

        Bench::ScratchDir dir;
        ::mkdir((dir / "ca").c_str(), 0700);
        const TestSupport::TestCertificates certs(dir / "ca", "Benchmark Test CA");
        certs.TrustForThisProcess();              // our client trusts the test CA as a system CA
        Poco::Tolmera::SSLContextInitializer tls; // after the trust is in place

        Ratios quiet;
        AgainstNginx(dir, certs, nginxMib, runs, quiet);
        AgainstFixture(dir, fixtureMib, runs, quiet);
        if (hogs == 0)
            return 0;

        Ratios busy;
        {
            std::printf("\nthe same while %u CPU hogs run:\n", hogs);
            const CpuHogs running(hogs);
            AgainstNginx(dir, certs, nginxMib, runs, busy);
            AgainstFixture(dir, fixtureMib, runs, busy);
        }
        std::printf("\nratios (above 1: ours is faster)   quiet    busy\n");
        for (std::size_t i = 0; i < quiet.size() && i < busy.size(); ++i)
            std::printf("  %-30s   %5.2fx  %5.2fx\n", quiet[i].first.c_str(), quiet[i].second, busy[i].second);
        return 0;
    }
    catch (const std::exception& e)
    {
        std::cerr << "bench_download: " << e.what() << std::endl;
        return 1;
    }
}
