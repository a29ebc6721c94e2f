// Times one UpdateManager::Update tick for catalogues of 10, 1,000 and
// 100,000 products, first with nothing to do, then with 10 downloads running
// against a slow loopback server, and prints the cost per product.
//
// Usage: bench_tick [largest catalogue size]
// Uses the fixed download folder "/tmp/Tolmera" and removes what it wrote.
// A catalogue that would not fit in the available memory is skipped.
#include "updatemanager/src/UpdateManager.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <boost/filesystem.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace Tolmera::UpdateManager;
using Clock = std::chrono::steady_clock;
using Manager = Tolmera::UpdateManager::UpdateManager;

namespace
{

constexpr int RunningDownloads = 10;
std::atomic<bool> gServing{true};

/// Sends a large body slowly, so that the downloads stay running.
class SlowBody : public Poco::Net::HTTPRequestHandler
{
public:
    void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) override
    {
        const std::string chunk(8192, 'x');
        response.setContentLength64(1LL << 30);
        response.setKeepAlive(false);
        std::ostream& out = response.send();
        while (gServing && out.good())
        {
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            out.flush();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
};

class Factory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        return new SlowBody; // the server takes ownership
    }
};

/// A field of /proc/self/status or /proc/meminfo, in kB; 0 when absent.
long ProcField(const char* file, const std::string& name)
{
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
    {
        if (line.compare(0, name.size(), name) == 0)
            return std::atol(line.c_str() + name.size());
    }
    return 0;
}

/// Memory one catalogue entry takes, in kB, as the last catalogue showed.
double gEntryKb = 0;

std::string Sku(int i)
{
    char text[16];
    std::snprintf(text, sizeof text, "P%06d", i);
    return text;
}

/// Average wall time of one tick over enough ticks to last about 0.3 s.
double TickMicroseconds(Manager& manager)
{
    manager.Update(); // warm up
    int ticks = 0;
    const auto start = Clock::now();
    auto now = start;
    do
    {
        manager.Update();
        ++ticks;
        now = Clock::now();
    } while (now - start < std::chrono::milliseconds(300) || ticks < 3);
    return std::chrono::duration<double, std::micro>(now - start).count() / ticks;
}

void Measure(int size, const std::string& server)
{
    const double needKb = gEntryKb * size;
    if (needKb > 0.8 * ProcField("/proc/meminfo", "MemAvailable:"))
    {
        std::printf("%8d products | skipped: the catalogue would need about %.1f GB (%.0f kB per entry)\n", size,
                    needKb / 1048576.0, gEntryKb);
        return;
    }
    const long rssBefore = ProcField("/proc/self/status", "VmRSS:");
    Manager manager("", server, PlatformMac, 0);
    std::vector<ProductDescriptor> descriptors;
    descriptors.reserve(size);
    for (int i = 0; i < size; ++i)
    {
        descriptors.emplace_back(ProductKey(Sku(i), ResourceTypeSoft), Sku(i), "1.0", "");
        descriptors.back().getResources = false;
    }
    manager.ProcessProductInfo(descriptors);
    for (auto& product : manager.GetProducts())
        product.second.info.latestVersion = "1.0"; // up to date: nothing to do
    manager.ComputeLocalData(manager.GetProducts().begin(), manager.GetProducts().end());
    gEntryKb = static_cast<double>(ProcField("/proc/self/status", "VmRSS:") - rssBefore) / size;

    const double idle = TickMicroseconds(manager);

    // Ten products evenly spread through the catalogue start downloading.
    std::vector<ProductKey> downloading;
    for (int d = 0; d < RunningDownloads && d < size; ++d)
    {
        const ProductKey key(Sku(d * (size / RunningDownloads)), ResourceTypeSoft);
        ProductEntry& entry = manager.GetProductInfo(key);
        entry.info.latestVersion = "2.0";
        entry.info.permalink = server + "/files/" + key.first + ".bin";
        const auto it = manager.GetProducts().find(key);
        manager.ComputeLocalData(it, std::next(it));
        manager.LaunchDownload(key, DownloadFlagForce);
        downloading.push_back(key);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (const ProductKey& key : downloading)
    {
        while (manager.GetProductInfo(key).downloader->GetStatus() != DownloadStatus::Downloading &&
               Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double busy = TickMicroseconds(manager);
    int stillDownloading = 0;
    for (const ProductKey& key : downloading)
        stillDownloading += manager.GetProductInfo(key).installer.GetState() == DownloadInProgress;

    std::printf("%8d products | idle tick %10.1f us = %7.1f ns/product | %d downloads tick %10.1f us = %7.1f "
                "ns/product\n",
                size, idle, idle * 1000.0 / size, stillDownloading, busy, busy * 1000.0 / size);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    const int largest = argc > 1 ? std::atoi(argv[1]) : 100000;
    boost::system::error_code ec;
    const bool folderExisted = boost::filesystem::exists("/tmp/Tolmera", ec);

    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    auto* params = new Poco::Net::HTTPServerParams; // reference counted by the server
    params->setMaxThreads(RunningDownloads + 2);
    Poco::Net::HTTPServer httpServer(new Factory, socket, params);
    httpServer.start();
    const std::string server = "http://127.0.0.1:" + std::to_string(socket.address().port());

    std::printf("One UpdateManager::Update tick (50 ms period = 50000 us)\n");
    for (int size : {10, 1000, 10000, 100000})
    {
        if (size <= largest)
            Measure(size, server);
    }

    gServing = false;
    httpServer.stopAll(true);
    // Only what this program wrote goes: the installers of the downloading
    // products, and the folder when it was not there before and is empty.
    for (int size : {10, 1000, 10000, 100000})
    {
        for (int d = 0; d < RunningDownloads && d < size; ++d)
            boost::filesystem::remove("/tmp/Tolmera/" + Sku(d * (size / RunningDownloads)) + ".bin", ec);
    }
    if (!folderExisted)
        boost::filesystem::remove("/tmp/Tolmera", ec);
    return 0;
}
