#include "updatemanager/src/transfer/BackgroundDownloader.h"
#include "updatemanager/src/transfer/FileTools.h"

#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TempDir.h"

#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

using Tolmera::UpdateManager::BackgroundDownloader;
using Tolmera::UpdateManager::DownloadStatus;
using Tolmera::UpdateManager::FileSize;
using Tolmera::UpdateManager::Md5OfFile;
using TestSupport::ClosedPort;
using TestSupport::LoopbackServer;

namespace
{

std::string RandomBytes(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes)
        c = static_cast<char>(random() & 0xff);
    return bytes;
}

std::string Md5(const std::string& bytes)
{
    Poco::MD5Engine engine;
    engine.update(bytes);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

std::string Upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

ino_t Inode(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

bool Running(DownloadStatus s)
{
    return s == DownloadStatus::Idle || s == DownloadStatus::Downloading;
}

// Waits until the task has settled its status.
DownloadStatus WaitForEnd(const BackgroundDownloader& d)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Running(d.GetStatus()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return d.GetStatus();
}

class Download : public ::testing::Test
{
protected:
    Download() : content(RandomBytes(300000, 7)), destination(dir / "Installer.dmg")
    {
        LoopbackServer::Reply reply;
        reply.body = content;
        server.Serve("/Installer.dmg", reply);
    }

    BackgroundDownloader::Data Request(std::int64_t currentSize = 0) const
    {
        BackgroundDownloader::Data data;
        data.url = server.Url("/Installer.dmg");
        data.destination = destination;
        data.checksum = Md5(content);
        data.expectedSize = static_cast<std::int64_t>(content.size());
        data.currentSize = currentSize;
        return data;
    }

    DownloadStatus Run(const BackgroundDownloader::Data& data)
    {
        downloader.StartDownload(data);
        return WaitForEnd(downloader);
    }

    std::string RangeOf(std::size_t request) const
    {
        return server.Requests().at(request).Header("Range");
    }

    TestSupport::TempDir dir;
    LoopbackServer server;
    const std::string content;
    const std::string destination;
    BackgroundDownloader downloader;
};

} // namespace

TEST_F(Download, FreshDownloadIsVerified)
{
    EXPECT_EQ(Run(Request()), DownloadStatus::Complete);
    EXPECT_EQ(TestSupport::ReadFile(destination), content);
    EXPECT_EQ(downloader.GetChecksum(), Md5(content));
    EXPECT_EQ(downloader.GetExtension(), ".dmg");
    EXPECT_DOUBLE_EQ(downloader.GetProgress(), 1.0);
    EXPECT_FALSE(server.Requests().at(0).HasHeader("Range"));
}

TEST_F(Download, ResumeFetchesTheLast32KBAgain)
{
    // The end of the partial file is damaged; it is fetched again.
    WriteFile(destination, content.substr(0, 100000 - 100) + std::string(100, 'X'));
    EXPECT_EQ(Run(Request(100000)), DownloadStatus::Complete);
    EXPECT_EQ(RangeOf(0), "bytes=67232-");
    EXPECT_EQ(Md5OfFile(destination), Md5(content));
}

TEST_F(Download, SmallPartialFileStartsAtZeroInPlace)
{
    for (std::int64_t size : {32768, 1000})
    {
        WriteFile(destination, content.substr(0, static_cast<std::size_t>(size)));
        const ino_t before = Inode(destination);
        EXPECT_EQ(Run(Request(size)), DownloadStatus::Complete) << size;
        EXPECT_EQ(Inode(destination), before) << size; // not removed first
        EXPECT_EQ(Md5OfFile(destination), Md5(content)) << size;
    }
    for (const auto& r : server.Requests())
        EXPECT_FALSE(r.HasHeader("Range"));
}

TEST_F(Download, UnexpectedPartialFileIsRemovedAndRestarted)
{
    // The caller believes 5000 bytes are there, the file has 7000: the task
    // (run here directly, with the keep-running flag set by a first start)
    // starts over.
    WriteFile(destination, std::string(7000, 'X'));
    BackgroundDownloader::Data data = Request(5000);
    data.url = "ftp://unused"; // a start that launches nothing, to set the flag
    downloader.StartDownload(data);
    downloader.HttpDownload(Request(5000));
    EXPECT_EQ(downloader.GetStatus(), DownloadStatus::Complete);
    EXPECT_FALSE(server.Requests().at(0).HasHeader("Range"));
    EXPECT_EQ(Md5OfFile(destination), Md5(content));

    // A missing destination with a non-zero size from the caller.
    boost::filesystem::remove(destination);
    EXPECT_EQ(Run(Request(50000)), DownloadStatus::Complete);
    EXPECT_FALSE(server.Requests().at(1).HasHeader("Range"));
}

TEST_F(Download, ServerIgnoringRangeDoesNotCorruptTheFile)
{
    for (const bool wrongRange : {false, true})
    {
        LoopbackServer::Reply reply;
        reply.body = content;
        reply.ranges = false;
        if (wrongRange) // a 206 that starts elsewhere than asked
        {
            reply.status = 206;
            reply.headers = {{"Content-Range", "bytes 0-299999/300000"}};
        }
        server.Serve("/Installer.dmg", reply);
        WriteFile(destination, content.substr(0, 100000));
        EXPECT_EQ(Run(Request(100000)), DownloadStatus::Complete) << wrongRange;
        EXPECT_EQ(FileSize(destination), 300000) << wrongRange;
        EXPECT_EQ(Md5OfFile(destination), Md5(content)) << wrongRange;
    }
}

TEST_F(Download, InterruptedAtRandomPointsAndResumedEndsWhole)
{
    std::mt19937 random(42);
    std::vector<std::int64_t> cuts{1, 32768, 32769};
    for (int i = 0; i < 5; ++i)
        cuts.push_back(std::uniform_int_distribution<std::int64_t>(2, 299999)(random));

    for (const std::int64_t cut : cuts)
    {
        for (const auto how : {LoopbackServer::Cut::Abrupt, LoopbackServer::Cut::Orderly})
        {
            boost::filesystem::remove(destination);
            LoopbackServer::Reply broken;
            broken.body = content;
            broken.cutAfter = cut;
            broken.cut = how;
            server.Serve("/Installer.dmg", broken);
            const DownloadStatus first = Run(Request());
            // A reset is an interruption; an orderly early end fails the size
            // check, unless it falls between two chunks (an empty read).
            const bool caughtBySize = how == LoopbackServer::Cut::Orderly && cut % 8192 != 0;
            EXPECT_EQ(first, caughtBySize ? DownloadStatus::Failed : DownloadStatus::Interrupted) << cut;
            const std::int64_t partial = FileSize(destination);
            EXPECT_LE(partial, cut);

            LoopbackServer::Reply whole;
            whole.body = content;
            server.Serve("/Installer.dmg", whole);
            EXPECT_EQ(Run(Request(partial)), DownloadStatus::Complete) << cut;
            EXPECT_EQ(Md5OfFile(destination), Md5(content)) << cut;
        }
    }
}

TEST_F(Download, VerificationVerdicts)
{
    struct Case
    {
        const char* name;
        std::string checksum;
        std::int64_t expectedSize;
        std::int64_t cutAfter; // orderly end after so many bytes; -1 whole
        DownloadStatus status;
        const char* line;
    };
    const std::string cutSum = Md5(content.substr(0, 200000));
    const Case cases[] = {
        {"upperCaseChecksum", Upper(Md5(content)), 300000, -1, DownloadStatus::Failed, "Bad checksum for "},
        {"wrongChecksum", Md5("other"), 300000, -1, DownloadStatus::Failed, "Bad checksum for "},
        {"noChecksum", "", 300000, -1, DownloadStatus::Complete, "No expected checksum for "},
        {"sizeMismatchMatchingChecksum", cutSum, 0, 200000, DownloadStatus::Failed,
         "is 200000 while 300000 is expected"},
        {"expectedSizeDiffers", Md5(content), 300001, -1, DownloadStatus::Failed,
         "is 300000 while 300001 is expected"},
    };
    for (const Case& c : cases)
    {
        TestSupport::LogCapture log;
        boost::filesystem::remove(destination);
        LoopbackServer::Reply reply;
        reply.body = content;
        reply.cutAfter = c.cutAfter;
        server.Serve("/Installer.dmg", reply);
        BackgroundDownloader::Data data = Request();
        data.checksum = c.checksum;
        data.expectedSize = c.expectedSize;
        EXPECT_EQ(Run(data), c.status) << c.name;
        EXPECT_TRUE(log.Contains(c.line)) << c.name << "\n" << log.All();
        if (c.checksum.empty())
        {
            EXPECT_EQ(downloader.GetChecksum(), "") << c.name;
        }
    }
}

TEST_F(Download, WithoutContentLengthTheExpectedSizeDecides)
{
    LoopbackServer::Reply reply;
    reply.body = content;
    reply.mode = LoopbackServer::Body::UntilClose;
    server.Serve("/Installer.dmg", reply);

    struct Case
    {
        std::int64_t expectedSize;
        DownloadStatus status;
    };
    for (const Case c : {Case{0, DownloadStatus::Complete}, Case{300000, DownloadStatus::Complete},
                         Case{400000, DownloadStatus::Failed}})
    {
        TestSupport::LogCapture log;
        boost::filesystem::remove(destination);
        BackgroundDownloader::Data data = Request();
        data.checksum.clear();
        data.expectedSize = c.expectedSize;
        EXPECT_EQ(Run(data), c.status) << c.expectedSize;
        EXPECT_TRUE(log.Contains("Invalid expected size for " + destination + " (-1)"));
        EXPECT_EQ(FileSize(destination), 300000);
    }
}

TEST_F(Download, FailuresBeforeTheBodyDependOnWhatIsOnDisk)
{
    struct Case
    {
        const char* name;
        bool refused;
        std::int64_t onDisk;
        DownloadStatus status;
    };
    const Case cases[] = {
        {"refusedFresh", true, 0, DownloadStatus::Interrupted},
        {"refusedResumed", true, 100000, DownloadStatus::Interrupted},
        {"notFoundFresh", false, 0, DownloadStatus::Failed},
        {"notFoundSmall", false, 30000, DownloadStatus::Failed},
        {"notFoundResumed", false, 100000, DownloadStatus::Interrupted},
    };
    server.ServeBody("/Installer.dmg", "gone", 404);
    const std::string refused = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/Installer.dmg";
    for (const Case& c : cases)
    {
        boost::filesystem::remove(destination);
        if (c.onDisk > 0)
            WriteFile(destination, content.substr(0, static_cast<std::size_t>(c.onDisk)));
        BackgroundDownloader::Data data = Request(c.onDisk);
        if (c.refused)
            data.url = refused;
        EXPECT_EQ(Run(data), c.status) << c.name;
    }
}

TEST_F(Download, StopLeavesThePartialFile)
{
    LoopbackServer::Reply slow;
    slow.body = content;
    slow.pieceDelayMs = 20;
    server.Serve("/Installer.dmg", slow);
    downloader.StartDownload(Request());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (downloader.GetProgress() == 0.0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(downloader.Stop(false));
    EXPECT_FALSE(downloader.Stop(true));
    EXPECT_EQ(downloader.GetStatus(), DownloadStatus::Stopped);
    const std::int64_t partial = FileSize(destination);
    EXPECT_GT(partial, 0);
    EXPECT_LT(partial, 300000);

    // Started again, it resumes and completes.
    EXPECT_EQ(Run(Request(partial)), DownloadStatus::Complete);
    EXPECT_EQ(Md5OfFile(destination), Md5(content));
}

TEST_F(Download, DestructorStopsAndAwaitsTheTask)
{
    LoopbackServer::Reply slow;
    slow.body = content;
    slow.pieceDelayMs = 50;
    server.Serve("/Installer.dmg", slow);
    const auto start = std::chrono::steady_clock::now();
    {
        BackgroundDownloader local;
        local.StartDownload(Request());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(Download, FtpAddressesStartNothing)
{
    BackgroundDownloader::Data data = Request();
    data.url = "FTP://example.invalid/file.dmg";
    downloader.StartDownload(data);
    EXPECT_FALSE(downloader.Stop(true));
    EXPECT_EQ(downloader.GetStatus(), DownloadStatus::Idle);
    EXPECT_FALSE(boost::filesystem::exists(destination));
}

TEST_F(Download, ErrorsAreLoggedWithoutThePassword)
{
    TestSupport::LogCapture log;
    // A destination that is a folder with something in it cannot be replaced.
    dir.Write("Installer.dmg/inside", "x");
    BackgroundDownloader::Data data = Request(10);
    data.url = "http://alice:Pw1:Pw2:Pw3@127.0.0.1:" + std::to_string(server.Port()) + "/Installer.dmg";
    EXPECT_EQ(Run(data), DownloadStatus::Failed);
    EXPECT_TRUE(log.Contains("Error while reading file size for" + destination + " : "));
    EXPECT_TRUE(log.Contains("Error while downloading http://alice@127.0.0.1:"));
    EXPECT_EQ(log.All().find("Pw"), std::string::npos) << log.All();
}

TEST(FileTools, SizeAndChecksum)
{
    TestSupport::TempDir dir;
    const std::string big = RandomBytes(3 * 1024 * 1024 + 17, 3);
    const std::string bigPath = dir.Write("big", big);
    const std::string emptyPath = dir.Write("empty", "");
    const std::string abcPath = dir.Write("abc", "abc");

    EXPECT_EQ(FileSize(bigPath), static_cast<std::int64_t>(big.size()));
    EXPECT_EQ(FileSize(dir.Path()), 0);
    EXPECT_EQ(FileSize(dir / "missing"), 0);

    EXPECT_EQ(Md5OfFile(bigPath), Md5(big));
    EXPECT_EQ(Md5OfFile(abcPath), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(Md5OfFile(emptyPath), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(Md5OfFile(dir / "missing"), "");
}
