// Measures, in one run against a loopback server:
//   (a) the downloader's transfer alone against `curl -s -o`,
//   (b) Md5OfFile against `md5sum`,
//   (c) a whole verified download against `curl -s -o f && md5sum f`,
//   (d) the downloader's peak resident memory for a 32 MiB and a 512 MiB file.
// Usage: bench_download [MiB]   (default 512)

#include "updatemanager/src/transfer/BackgroundDownloader.h"
#include "updatemanager/src/transfer/FileTools.h"

#include "tests/support/LoopbackServer.h"
#include "tests/support/TempDir.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

using Tolmera::UpdateManager::BackgroundDownloader;
using Tolmera::UpdateManager::DownloadStatus;

namespace
{

void MakeFile(const std::string& path, std::size_t mib)
{
    std::mt19937_64 random(1);
    std::vector<std::uint64_t> block(1024 * 1024 / 8);
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < mib; ++i)
    {
        for (auto& word : block)
            word = random();
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
}

// Best of `runs` wall-clock times, in seconds.
double Best(int runs, const std::function<void()>& work)
{
    double best = 1e9;
    for (int i = 0; i < runs; ++i)
    {
        const auto start = std::chrono::steady_clock::now();
        work();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

void Shell(const std::string& command)
{
    if (std::system(command.c_str()) != 0)
    {
        std::cerr << "failed: " << command << std::endl;
        std::exit(1);
    }
}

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

long PeakKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Peak memory of a download in a process of its own (this program with
// "--download URL DEST SIZE"), in KiB.
long ChildPeak(const std::string& self, const std::string& url, const std::string& destination, std::int64_t size)
{
    const std::string command = self + " --download " + url + " " + destination + " " + std::to_string(size);
    FILE* pipe = ::popen(command.c_str(), "r");
    long kib = -1;
    if (pipe && std::fscanf(pipe, "%ld", &kib) != 1)
        kib = -1;
    if (pipe)
        ::pclose(pipe);
    return kib;
}

void Line(const char* what, double mib, double ours, double theirs, const char* theirName)
{
    std::printf("%-34s ours %8.1f MiB/s   %-14s %8.1f MiB/s   ratio %.2f\n", what, mib / ours, theirName,
                mib / theirs, theirs / ours);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::string(argv[1]) == "--download")
    {
        const auto status = Download(argv[2], argv[3], "", std::stoll(argv[4]));
        std::printf("%ld\n", PeakKiB());
        return status == DownloadStatus::Complete ? 0 : 1;
    }

    const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 512;
    TestSupport::TempDir dir;
    const std::string big = dir / "big.bin";
    const std::string small = dir / "small.bin";
    MakeFile(big, mib);
    MakeFile(small, 32);
    const std::int64_t bigSize = static_cast<std::int64_t>(mib) * 1024 * 1024;

    TestSupport::LoopbackServer server;
    server.ServeFile("/big.bin", big);
    server.ServeFile("/small.bin", small);
    const std::string url = server.Url("/big.bin");
    const std::string out = dir / "out.bin";
    const std::string checksum = Tolmera::UpdateManager::Md5OfFile(big);
    const double size = static_cast<double>(mib);
    std::printf("file: %zu MiB on %s\n", mib, server.BaseUrl().c_str());

    const double curl = Best(3, [&] { Shell("curl -s -o '" + out + "' '" + url + "'"); });
    const double transfer = Best(3, [&] {
        if (Download(url, out, "", bigSize) != DownloadStatus::Complete)
            std::exit(1);
    });
    Line("(a) transfer", size, transfer, curl, "curl");

    const double md5sum = Best(3, [&] { Shell("md5sum '" + big + "' > /dev/null"); });
    const double md5 = Best(3, [&] { Tolmera::UpdateManager::Md5OfFile(big); });
    Line("(b) MD5", size, md5, md5sum, "md5sum");

    const double curlMd5 =
        Best(3, [&] { Shell("curl -s -o '" + out + "' '" + url + "' && md5sum '" + out + "' > /dev/null"); });
    const double whole = Best(3, [&] {
        if (Download(url, out, checksum, bigSize) != DownloadStatus::Complete)
            std::exit(1);
    });
    Line("(c) download with verification", size, whole, curlMd5, "curl+md5sum");

    const std::string self = argv[0];
    const long peakSmall = ChildPeak(self, server.Url("/small.bin"), dir / "m1.bin", 32LL * 1024 * 1024);
    const long peakBig = ChildPeak(self, url, dir / "m2.bin", bigSize);
    std::printf("(d) peak resident memory: 32 MiB file %.1f MiB, %zu MiB file %.1f MiB\n", peakSmall / 1024.0, mib,
                peakBig / 1024.0);
    return 0;
}
