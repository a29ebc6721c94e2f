#include "updatemanager/src/transfer/BackgroundDownloader.h"
#include "updatemanager/src/transfer/FileChecks.h"
#include "updatemanager/src/transfer/FileWriteLock.h"
#include "updatemanager/src/transfer/HashingFileWriter.h"

#include "basictools/UniqueFd.h"
#include "tests/support/HelperFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/Md5.h"
#include "tests/support/TempDir.h"

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

using TestSupport::ClosedPort;
using TestSupport::LoopbackServer;
using TestSupport::Md5;
using Tolmera::UpdateManager::BackgroundDownloader;
using Tolmera::UpdateManager::DownloadStatus;
using Tolmera::UpdateManager::FileSize;
using Tolmera::UpdateManager::FileWriteLock;
using Tolmera::UpdateManager::Md5OfFile;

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
    struct stat st = {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The names in a folder, sorted.
std::vector<std::string> Entries(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : boost::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A file made empty and held open: its size shows how far a download wrote
// it, and its pages stay in use, even after the download removed its name.
class HeldFile
{
public:
    explicit HeldFile(const std::string& path) : _fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600))
    {
    }

    std::int64_t Size() const
    {
        struct stat st = {};
        return ::fstat(_fd.Get(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
    }

private:
    Tolmera::UniqueFd _fd;
};

// Waits until the server has received `count` requests.
bool WaitForRequests(const LoopbackServer& server, std::size_t count)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server.Requests().size() < count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return server.Requests().size() >= count;
}

bool Running(DownloadStatus s)
{
    return s == DownloadStatus::Idle || s == DownloadStatus::Downloading;
}

// Waits until the task has settled its status.
DownloadStatus WaitForEnd(const BackgroundDownloader& d, std::chrono::seconds limit = std::chrono::seconds(20))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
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
        const DownloadStatus status = WaitForEnd(downloader);
        // The task may still log after it settled; a log capture of the
        // caller's must outlive that.
        downloader.Stop(true);
        return status;
    }

    std::string RangeOf(std::size_t request) const { return server.Requests().at(request).Header("Range"); }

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

// The address goes out as published: escapes in its path ("%2F", "%2B")
// are part of a signed address, which the server refuses once changed.
TEST_F(Download, TheAddressIsRequestedAsPublished)
{
    const std::string published = "/files/release%2F1.2%2Bbuild/Installer%2B1.dmg?sig=a%2Bb&k=1";
    LoopbackServer::Reply reply;
    reply.body = content;
    server.Serve(published, reply);
    server.ServeBody("/files/release/1.2+build/Installer+1.dmg", "changed", 403);
    BackgroundDownloader::Data data = Request();
    data.url = server.Url(published);
    EXPECT_EQ(Run(data), DownloadStatus::Complete);
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].target, published);
    EXPECT_EQ(downloader.GetExtension(), ".dmg");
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
            // A reset and an orderly early end (a proxy ending a stalled
            // upstream) alike are interruptions, resumed below.
            EXPECT_EQ(first, DownloadStatus::Interrupted) << cut;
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
    const Case cases[] = {
        {"upperCaseChecksum", Upper(Md5(content)), 300000, -1, DownloadStatus::Failed, "Bad checksum for "},
        {"wrongChecksum", Md5("other"), 300000, -1, DownloadStatus::Failed, "Bad checksum for "},
        {"noChecksum", "", 300000, -1, DownloadStatus::Complete, "No expected checksum for "},
        // Short of the described size: what an interruption leaves, resumed.
        {"shorterThanDescribed", Md5(content), 300001, -1, DownloadStatus::Interrupted,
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
                         Case{400000, DownloadStatus::Interrupted}})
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

// A file longer than the transfer's total (the server's file shrank under a
// resume) fails the size check even with a matching checksum; it is not a
// resumable shortfall.
TEST_F(Download, LongerFileFailsTheSizeCheck)
{
    TestSupport::LogCapture log;
    WriteFile(destination, content.substr(0, 100000));
    server.ServeBody("/Installer.dmg", content.substr(0, 80000));
    BackgroundDownloader::Data data = Request(100000);
    data.checksum = Md5(content.substr(0, 100000));
    data.expectedSize = 0;
    EXPECT_EQ(Run(data), DownloadStatus::Failed);
    EXPECT_TRUE(log.Contains("The size of " + destination + " is 100000 while 80000 is expected")) << log.All();
}

// An endless or lying server: the download stops at its size, nothing past
// it reaches the disk, and it fails, removing what it wrote.
TEST_F(Download, StopsAtItsSize)
{
    struct Case
    {
        const char* name;
        LoopbackServer::Body mode;
        bool endless;
        std::int64_t contentLength; // announced; -1 true
        std::int64_t expectedSize;
        std::int64_t onDisk; // what was written
    };
    const Case cases[] = {
        {"endlessUntilClose", LoopbackServer::Body::UntilClose, true, -1, 300000, 300000},
        {"endlessLying10GiB", LoopbackServer::Body::WithLength, true, 10LL << 30, 300000, 300000},
        {"endlessChunked", LoopbackServer::Body::Chunked, true, -1, 300000, 300000},
        {"longerThanDescribed", LoopbackServer::Body::WithLength, false, -1, 299999, 299999},
        {"longerChunked", LoopbackServer::Body::Chunked, false, -1, 200001, 200001},
    };
    for (const Case& c : cases)
    {
        TestSupport::LogCapture log;
        const HeldFile written(destination);
        LoopbackServer::Reply reply;
        reply.body = content;
        reply.mode = c.mode;
        reply.endless = c.endless;
        reply.contentLength = c.contentLength;
        server.Serve("/Installer.dmg", reply);
        BackgroundDownloader::Data data = Request();
        data.expectedSize = c.expectedSize;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Run(data), DownloadStatus::Failed) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.name;
        EXPECT_EQ(written.Size(), c.onDisk) << c.name;
        EXPECT_TRUE(Entries(dir.Path()).empty()) << c.name; // neither the file nor its lock file
        EXPECT_TRUE(log.Contains("Download of " + destination + " goes past its size of " +
                                 std::to_string(c.expectedSize) + " bytes"))
            << c.name << log.All();
    }
    // A body that ends right at the size is whole, whatever its framing.
    for (const auto mode : {LoopbackServer::Body::UntilClose, LoopbackServer::Body::Chunked})
    {
        boost::filesystem::remove(destination);
        LoopbackServer::Reply reply;
        reply.body = content;
        reply.mode = mode;
        server.Serve("/Installer.dmg", reply);
        EXPECT_EQ(Run(Request()), DownloadStatus::Complete);
    }
}

// What has arrived is on disk before the downloader waits for more: while
// the server holds mid-body, the file holds every byte it sent, wherever the
// hold falls (within a write, at a chunk's edge, past a buffer); released,
// the download completes with its digest taken while writing.
TEST_F(Download, WhatHasArrivedIsOnDiskWhileTheServerHolds)
{
    const std::string big = RandomBytes(2500000, 12);
    struct Case
    {
        std::int64_t holdAfter;
        LoopbackServer::Body mode;
    };
    for (const Case c : {Case{1, LoopbackServer::Body::WithLength}, Case{65536, LoopbackServer::Body::WithLength},
                         Case{1060001, LoopbackServer::Body::WithLength}, Case{65543, LoopbackServer::Body::Chunked}})
    {
        SCOPED_TRACE(c.holdAfter);
        boost::filesystem::remove(destination);
        LoopbackServer held; // a released server holds no more
        LoopbackServer::Reply reply;
        reply.body = big;
        reply.mode = c.mode;
        reply.holdAfter = c.holdAfter;
        held.Serve("/Installer.dmg", reply);
        BackgroundDownloader::Data data = Request();
        data.url = held.Url("/Installer.dmg");
        data.checksum = Md5(big);
        data.expectedSize = static_cast<std::int64_t>(big.size());

        downloader.StartDownload(data);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (FileSize(destination) < c.holdAfter && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(FileSize(destination), c.holdAfter);
        EXPECT_EQ(downloader.GetStatus(), DownloadStatus::Downloading);
        EXPECT_TRUE(TestSupport::ReadFile(destination) == big.substr(0, static_cast<std::size_t>(c.holdAfter)));

        held.Release();
        EXPECT_EQ(WaitForEnd(downloader), DownloadStatus::Complete);
        downloader.Stop(true);
        EXPECT_TRUE(downloader.ChecksumStreamed());
        EXPECT_EQ(Md5OfFile(destination), Md5(big));
    }
}

// A chunked body without its last chunk (an orderly close) is resumed.
TEST_F(Download, CutChunkedBodyIsResumed)
{
    LoopbackServer::Reply cut;
    cut.body = content;
    cut.mode = LoopbackServer::Body::Chunked;
    cut.cutAfter = 150000;
    server.Serve("/Installer.dmg", cut);
    EXPECT_EQ(Run(Request()), DownloadStatus::Interrupted);
    const std::int64_t partial = FileSize(destination);
    EXPECT_EQ(partial, 150000);

    LoopbackServer::Reply whole;
    whole.body = content;
    whole.mode = LoopbackServer::Body::Chunked;
    server.Serve("/Installer.dmg", whole);
    EXPECT_EQ(Run(Request(partial)), DownloadStatus::Complete);
    EXPECT_EQ(RangeOf(1), "bytes=117232-"); // 32 KiB before the end of the 150,000 bytes there
    EXPECT_EQ(Md5OfFile(destination), Md5(content));
}

// An answer whose chunked framing breaks after some bytes: those bytes are
// the resource's. With more than 32,768 of them the download is
// interrupted and resumed from there (the checksum of the whole file still
// decides); with fewer it fails.
TEST_F(Download, MalformedAnswerEndsByTheBytesBeforeTheFault)
{
    struct Case
    {
        std::size_t beforeFault;
        DownloadStatus status;
    };
    for (const Case c : {Case{1000, DownloadStatus::Failed}, Case{32768, DownloadStatus::Failed},
                         Case{100000, DownloadStatus::Interrupted}})
    {
        SCOPED_TRACE(c.beforeFault);
        boost::filesystem::remove(destination);
        std::ostringstream chunkSize;
        chunkSize << std::hex << c.beforeFault;
        LoopbackServer::Reply broken;
        broken.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkSize.str() + "\r\n" +
                     content.substr(0, c.beforeFault) + "\r\nzz\r\n";
        server.Serve("/Installer.dmg", broken);
        EXPECT_EQ(Run(Request()), c.status);
        if (c.status != DownloadStatus::Interrupted)
            continue;
        EXPECT_TRUE(TestSupport::ReadFile(destination) == content.substr(0, c.beforeFault));

        LoopbackServer::Reply whole;
        whole.body = content;
        server.Serve("/Installer.dmg", whole);
        EXPECT_EQ(Run(Request(FileSize(destination))), DownloadStatus::Complete);
        EXPECT_EQ(RangeOf(server.Requests().size() - 1), "bytes=67232-");
        EXPECT_EQ(Md5OfFile(destination), Md5(content));
    }
}

TEST_F(Download, CodedAnswerIsNotSavedAsTheInstaller)
{
    LoopbackServer::Reply gzip;
    gzip.body = content;
    gzip.gzip = true;
    server.Serve("/Installer.dmg", gzip);
    EXPECT_EQ(Run(Request()), DownloadStatus::Failed);
    EXPECT_EQ(FileSize(destination), 0);
}

// A small tmpfs stands for a disk that fills up.
class FullDisk : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!disk.Mounted())
            GTEST_SKIP() << disk.Error() << ": the full-disk cases are not run";
    }

    std::int64_t Available() const
    {
        struct statvfs st = {};
        EXPECT_EQ(::statvfs(disk.Path().c_str(), &st), 0);
        return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
    }

    TestSupport::TmpfsMount disk{"64m"};
    const std::string destination = disk / "Installer.dmg";
};

// Nothing a download leaves fills the disk: a body of unknown size stops
// while the disk's reserve (5 % of it, 3.2 MiB here) is still free, and a
// sized one fails once a write fails; both fail and remove what they wrote.
// A body of unknown size that fits, and a sized one that ends early (to be
// resumed), stay.
TEST_F(FullDisk, ADownloadLeavesNothingThatFillsTheDisk)
{
    const char* const Reserve = " stopped: the disk keeps a reserve of ";
    const char* const NoSize = " bytes free and the answer gives no size";
    const char* const NotWritten = "Could not write to ";
    const char* const NoRoom = " bytes are still to be written, more than the ";
    struct Case
    {
        const char* name;
        LoopbackServer::Body mode;
        bool endless;
        std::int64_t cutAfter; // orderly end after so many bytes; -1 none
        std::int64_t expectedSize;
        DownloadStatus status;
        const char* logged; // "" none of the lines above
        std::int64_t kept;  // -1: removed
    };
    const Case cases[] = {
        {"unsizedEndless", LoopbackServer::Body::UntilClose, true, -1, 0, DownloadStatus::Failed, Reserve, -1},
        {"unsizedEndlessChunked", LoopbackServer::Body::Chunked, true, -1, 0, DownloadStatus::Failed, Reserve, -1},
        // Refused before it writes: the file it found stays as it was.
        {"sizedPastTheDisk", LoopbackServer::Body::UntilClose, true, -1, std::int64_t{1} << 30, DownloadStatus::Failed,
         NoRoom, 0},
        {"unsizedThatFits", LoopbackServer::Body::UntilClose, false, -1, 0, DownloadStatus::Complete, "", 300000},
        {"sizedEndedEarly", LoopbackServer::Body::WithLength, false, 100000, 300000, DownloadStatus::Interrupted, "",
         100000},
    };
    const std::string content = RandomBytes(300000, 9);
    for (const Case& c : cases)
    {
        TestSupport::LogCapture log;
        LoopbackServer server;
        LoopbackServer::Reply reply;
        reply.body = content;
        reply.mode = c.mode;
        reply.endless = c.endless;
        reply.cutAfter = c.cutAfter;
        server.Serve("/Installer.dmg", reply);
        BackgroundDownloader::Data data;
        data.url = server.Url("/Installer.dmg");
        data.destination = destination;
        data.expectedSize = c.expectedSize;
        std::int64_t availableAtTheEnd = 0;
        {
            const HeldFile written(destination);
            BackgroundDownloader downloader;
            downloader.StartDownload(data);
            // 61 MiB in 8 KiB reads: seconds under ThreadSanitizer on a busy machine.
            EXPECT_EQ(WaitForEnd(downloader, std::chrono::seconds(60)), c.status) << c.name;
            downloader.Stop(true);
            availableAtTheEnd = Available(); // the written pages still held
            if (c.kept >= 0)
            {
                EXPECT_EQ(written.Size(), c.kept) << c.name;
            }
        }
        for (const char* line : {Reserve, NotWritten, NoRoom})
            EXPECT_EQ(log.Contains(line), line == c.logged) << c.name << ": " << line << "\n" << log.All();
        if (c.logged == Reserve)
        {
            EXPECT_TRUE(log.Contains(NoSize)) << log.All();
            // The reserve, less a page the last write may have begun; and
            // no stop long before it.
            EXPECT_GE(availableAtTheEnd, 3 * 1024 * 1024) << c.name;
            EXPECT_LT(availableAtTheEnd, 4 * 1024 * 1024) << c.name;
        }
        // What is removed goes with its lock file.
        const std::vector<std::string> left =
            c.kept >= 0 ? std::vector<std::string>{"Installer.dmg"} : std::vector<std::string>{};
        EXPECT_EQ(Entries(disk.Path()), left) << c.name;
        boost::filesystem::remove(destination);
    }
}

// A disk that fills up while a download waits for its server: the failed
// write may be the last one, made once the body has ended; the download
// fails all the same (no resumable shortfall on a full disk) and removes
// its file.
TEST(SmallDisk, AFailedLastWriteFailsTheDownload)
{
    const TestSupport::TmpfsMount disk("1m");
    if (!disk.Mounted())
        GTEST_SKIP() << disk.Error() << ": the full-disk case is not run";
    TestSupport::LogCapture log;
    const std::string content = RandomBytes(200000, 10);
    LoopbackServer server;
    LoopbackServer::Reply held;
    held.body = content;
    held.holdAfter = 1;
    server.Serve("/Installer.dmg", held);
    BackgroundDownloader::Data data;
    data.url = server.Url("/Installer.dmg");
    data.destination = disk / "Installer.dmg";
    data.checksum = Md5(content);
    data.expectedSize = static_cast<std::int64_t>(content.size());
    BackgroundDownloader downloader;
    downloader.StartDownload(data);
    // The first byte is on disk: the download fitted when it began.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (FileSize(data.destination) < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(FileSize(data.destination), 1) << log.All();
    {
        const Tolmera::UniqueFd filler(::open((disk / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        const std::string block(64 * 1024, 'f');
        while (::write(filler.Get(), block.data(), block.size()) > 0)
        {
        }
    }
    server.Release();
    EXPECT_EQ(WaitForEnd(downloader), DownloadStatus::Failed);
    downloader.Stop(true);
    EXPECT_TRUE(log.Contains("Could not write to " + data.destination)) << log.All();
    EXPECT_EQ(Entries(disk.Path()), std::vector<std::string>{"filler"});
}

// A download that cannot fit, by the described size or else the size the
// answer announces, beyond the free space less the reserve (a 10 GiB
// installer on a 64 MiB disk), is refused before it writes anything: the
// message names what it still has to write and the room there is, and a
// partial file of an earlier run stays exactly as it was, also when the
// server ignores "Range" (the file would be started over).
TEST_F(FullDisk, ADownloadThatCannotFitIsRefusedBeforeItWrites)
{
    constexpr std::int64_t TenGiB = std::int64_t{10} << 30;
    struct Case
    {
        const char* name;
        std::int64_t described; // 0: no size in the description
        std::int64_t onDisk;    // bytes of an earlier run's partial file
        bool ranges;            // the server answers "Range"
        bool requested;         // a request was sent (the size is the answer's)
    };
    const Case cases[] = {
        {"describedFresh", TenGiB, 0, true, false},
        {"describedPartial", TenGiB, 100000, true, false},
        {"announcedFresh", 0, 0, true, true},
        {"announcedPartialRangeIgnored", 0, 100000, false, true},
    };
    const std::string content = RandomBytes(300000, 11);
    struct statvfs st = {};
    ASSERT_EQ(::statvfs(disk.Path().c_str(), &st), 0);
    const std::int64_t reserve = static_cast<std::int64_t>(st.f_blocks) * static_cast<std::int64_t>(st.f_frsize) / 100 *
                                 BackgroundDownloader::ReservePercent;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        boost::filesystem::remove(destination);
        TestSupport::LogCapture log;
        LoopbackServer server;
        LoopbackServer::Reply reply;
        reply.body = content;
        reply.contentLength = c.described > 0 ? -1 : TenGiB;
        reply.ranges = c.ranges;
        server.Serve("/Installer.dmg", reply);
        const std::string partial = content.substr(0, static_cast<std::size_t>(c.onDisk));
        if (c.onDisk > 0)
            WriteFile(destination, partial);
        struct stat before = {};
        ::stat(destination.c_str(), &before);
        const std::int64_t available = Available();

        BackgroundDownloader::Data data;
        data.url = server.Url("/Installer.dmg");
        data.destination = destination;
        data.expectedSize = c.described;
        data.currentSize = c.onDisk;
        BackgroundDownloader downloader;
        downloader.StartDownload(data);
        EXPECT_EQ(WaitForEnd(downloader), DownloadStatus::Failed);
        downloader.Stop(true);

        std::smatch found;
        const std::string all = log.All();
        ASSERT_TRUE(std::regex_search(all, found,
                                      std::regex("Download of " + destination +
                                                 " refused: (\\d+) bytes are still to be written, more than the "
                                                 "(\\d+) bytes free beyond the disk's reserve of (\\d+) bytes")))
            << all;
        EXPECT_EQ(std::stoll(found[1]), TenGiB - c.onDisk);
        EXPECT_NEAR(static_cast<double>(std::stoll(found[2])), static_cast<double>(available - reserve), 65536.0);
        EXPECT_EQ(std::stoll(found[3]), reserve);
        EXPECT_EQ(server.Requests().empty(), !c.requested);
        if (c.onDisk > 0)
        {
            struct stat after = {};
            ASSERT_EQ(::stat(destination.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
            EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
            EXPECT_TRUE(TestSupport::ReadFile(destination) == partial);
        }
        else
        {
            EXPECT_EQ(FileSize(destination), 0);
        }
        EXPECT_GE(Available(), available - 65536); // nothing written, the lock file gone
    }
}

// A shorter stall window than the real 60 s, for the test's sake.
class SlowServer : public Download
{
protected:
    SlowServer() { BackgroundDownloader::SetStallLimit(std::chrono::milliseconds(1000)); }
    ~SlowServer() override { BackgroundDownloader::SetStallLimit(std::chrono::milliseconds(0)); }
};

TEST_F(SlowServer, TricklingServerInterruptsTheDownload)
{
    TestSupport::LogCapture log;
    LoopbackServer::Reply trickle;
    trickle.body = content;
    trickle.trickleMs = 20; // 50 bytes a second
    server.Serve("/Installer.dmg", trickle);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Run(Request()), DownloadStatus::Interrupted);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_GT(FileSize(destination), 0); // kept for the resume
    EXPECT_TRUE(log.Contains("Download of " + destination + " stalled: less than 1024 bytes in 1000 ms")) << log.All();

    // Slow, but more than the minimum in every window: it goes on.
    LoopbackServer::Reply slow;
    slow.body = content;
    slow.pieceDelayMs = 300; // 64 KB pieces, about 2.5 s in all
    server.Serve("/Installer.dmg", slow);
    boost::filesystem::remove(destination);
    EXPECT_EQ(Run(Request()), DownloadStatus::Complete);
}

// Stop() and the destructor take effect whatever the server does:
// trickling, stalled in the body, stalled before it. They take up to some
// 150 ms under ThreadSanitizer beside 40 busy processes (2.85 s once beside
// the whole suite as well); a download that waits for the server instead
// ends only with the trickle's next byte or the session's 10 s time-out,
// some 9.5 s after the stop.
TEST_F(Download, StopTakesEffectWhateverTheServerDoes)
{
    constexpr auto StopLimit = std::chrono::seconds(5);
    struct Case
    {
        const char* name;
        int trickleMs;
        std::int64_t stallAfter;
    };
    for (const Case& c : {Case{"trickle", 10000, -1}, Case{"stalled", 0, 5000}, Case{"stalledBeforeTheBody", 0, 0}})
    {
        boost::filesystem::remove(destination);
        LoopbackServer::Reply reply;
        reply.body = content;
        reply.trickleMs = c.trickleMs;
        reply.stallAfter = c.stallAfter;
        server.Serve("/Installer.dmg", reply);
        downloader.StartDownload(Request());
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(downloader.Stop(true)) << c.name;
        const auto stopped = std::chrono::steady_clock::now() - start;
        EXPECT_LT(stopped, StopLimit) << c.name;
        EXPECT_EQ(downloader.GetStatus(), DownloadStatus::Stopped) << c.name;

        auto local = std::make_unique<BackgroundDownloader>();
        local->StartDownload(Request());
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto destroyed = std::chrono::steady_clock::now();
        local.reset();
        const auto gone = std::chrono::steady_clock::now() - destroyed;
        EXPECT_LT(gone, StopLimit) << c.name;
        RecordProperty(std::string(c.name) + "_ms",
                       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(stopped).count()) + " " +
                           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(gone).count()));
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
    // The answer holds after its first byte: left alone, the task would wait
    // out the session's 10 s time-out; stopped, it ends within a wait slice.
    LoopbackServer::Reply held;
    held.body = content;
    held.holdAfter = 1;
    server.Serve("/Installer.dmg", held);
    const auto start = std::chrono::steady_clock::now();
    {
        BackgroundDownloader local;
        local.StartDownload(Request());
        while (server.Requests().empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    server.Release();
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

const char* const Refused = " refused: another download is writing it";

// Two instances download the same installer. While this one resumes (its
// kept part read back and hashed), the other starts the file over with the
// bytes of another build, from a server that ignores "Range". The resume
// must not end Complete over a file that is not the one it describes.
TEST_F(Download, AnotherDownloadCannotRewriteTheKeptPartOfAResume)
{
    TestSupport::LogCapture log;
    const std::string other = RandomBytes(300000, 8);
    WriteFile(destination, content.substr(0, 40000));
    LoopbackServer::Reply held;
    held.body = content;
    held.holdAfter = 100000;
    server.Serve("/Installer.dmg", held);
    LoopbackServer::Reply noRanges;
    noRanges.body = other;
    noRanges.ranges = false;
    server.Serve("/Other.dmg", noRanges);

    downloader.StartDownload(Request(40000));
    ASSERT_TRUE(WaitForRequests(server, 1));
    BackgroundDownloader second;
    BackgroundDownloader::Data data = Request(40000);
    data.url = server.Url("/Other.dmg");
    data.checksum = Md5(other);
    second.StartDownload(data);
    const DownloadStatus secondStatus = WaitForEnd(second);
    second.Stop(true);
    server.Release();
    const DownloadStatus firstStatus = WaitForEnd(downloader);
    downloader.Stop(true);

    EXPECT_EQ(secondStatus, DownloadStatus::Interrupted);
    EXPECT_TRUE(log.Contains("Download of " + destination + Refused)) << log.All();
    EXPECT_EQ(server.Requests().size(), 1u); // the refused one asked nothing
    EXPECT_EQ(firstStatus, DownloadStatus::Complete);
    EXPECT_EQ(downloader.GetChecksum(), Md5OfFile(destination));
    EXPECT_EQ(Md5OfFile(destination), Md5(content));
}

// A second download of a file another one is writing, whatever road the
// first is on, leaves the file alone; the first ends whole.
TEST_F(Download, SecondDownloadOfAFileBeingWrittenIsRefused)
{
    struct Case
    {
        const char* name;
        std::int64_t onDisk;  // kept from before
        bool ranges;          // false: the first starts over after its resume is refused
        std::size_t requests; // the first's, the last one held
    };
    const Case cases[] = {
        {"fresh", 0, true, 1},
        {"resumed", 100000, true, 1},
        {"startedOverAfterResumeRefused", 100000, false, 2},
    };
    for (const Case& c : cases)
    {
        TestSupport::LogCapture log;
        boost::filesystem::remove(destination);
        if (c.onDisk > 0)
            WriteFile(destination, content.substr(0, static_cast<std::size_t>(c.onDisk)));
        LoopbackServer firstServer;
        LoopbackServer::Reply held;
        held.body = content;
        held.ranges = c.ranges;
        held.holdAfter = 100000;
        firstServer.Serve("/Installer.dmg", held);
        BackgroundDownloader::Data first = Request(c.onDisk);
        first.url = firstServer.Url("/Installer.dmg");
        const std::size_t secondRequests = server.Requests().size();

        downloader.StartDownload(first);
        ASSERT_TRUE(WaitForRequests(firstServer, c.requests)) << c.name;
        BackgroundDownloader second;
        second.StartDownload(Request(FileSize(destination)));
        EXPECT_EQ(WaitForEnd(second), DownloadStatus::Interrupted) << c.name;
        second.Stop(true);
        firstServer.Release();
        EXPECT_EQ(WaitForEnd(downloader), DownloadStatus::Complete) << c.name;
        downloader.Stop(true);

        EXPECT_TRUE(log.Contains("Download of " + destination + Refused)) << c.name << log.All();
        EXPECT_EQ(server.Requests().size(), secondRequests) << c.name;
        EXPECT_EQ(firstServer.Requests().size(), c.requests) << c.name;
        EXPECT_EQ(Md5OfFile(destination), Md5(content)) << c.name;
    }
}

// The other writer is another process (one that holds the lock as a
// download there does); its lock goes with it when it is killed.
TEST_F(Download, FileHeldByAnotherProcessIsLeftAloneUntilItEnds)
{
    TestSupport::LogCapture log;
    WriteFile(destination, content.substr(0, 100000));
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    Tolmera::UniqueFd reports(fds[0]);
    Tolmera::UniqueFd report(fds[1]);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const FileWriteLock lock(destination);
        const char held = lock.Held() ? 'h' : 'n';
        [[maybe_unused]] const ssize_t n = ::write(report.Get(), &held, 1);
        for (;;)
            ::pause();
    }
    struct Reaper
    {
        pid_t pid;
        void Kill()
        {
            if (pid > 0 && ::kill(pid, SIGKILL) == 0)
                ::waitpid(pid, nullptr, 0);
            pid = 0;
        }
        ~Reaper() { Kill(); }
    } reaper{child};
    report.Reset();
    char held = 0;
    pollfd ready{reports.Get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 20000), 1);
    ASSERT_EQ(::read(reports.Get(), &held, 1), 1);
    ASSERT_EQ(held, 'h');

    EXPECT_EQ(Run(Request(100000)), DownloadStatus::Interrupted);
    EXPECT_TRUE(log.Contains("Download of " + destination + Refused)) << log.All();
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_EQ(Md5OfFile(destination), Md5(content.substr(0, 100000)));

    reaper.Kill(); // its lock file stays behind, held by no one
    EXPECT_EQ(Run(Request(100000)), DownloadStatus::Complete);
    EXPECT_EQ(Md5OfFile(destination), Md5(content));
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"Installer.dmg"});
}

// However a download ends, its file is free by the time its status shows:
// another downloader may take it at once, and no lock file is left.
TEST_F(Download, FileIsFreeOnceTheStatusShows)
{
    enum class End
    {
        Whole,
        WrongChecksum,
        Cut,
        Stop,
        Exception
    };
    struct Case
    {
        const char* name;
        End end;
        DownloadStatus status;
    };
    const Case cases[] = {
        {"complete", End::Whole, DownloadStatus::Complete},     {"failed", End::WrongChecksum, DownloadStatus::Failed},
        {"interrupted", End::Cut, DownloadStatus::Interrupted}, {"stopped", End::Stop, DownloadStatus::Stopped},
        {"exception", End::Exception, DownloadStatus::Failed},
    };
    for (const Case& c : cases)
    {
        boost::filesystem::remove_all(destination);
        LoopbackServer::Reply reply;
        reply.body = content;
        if (c.end == End::Cut)
            reply.cutAfter = 150000;
        if (c.end == End::Stop)
            reply.stallAfter = 150000;
        server.Serve("/Installer.dmg", reply);
        BackgroundDownloader::Data data = Request();
        if (c.end == End::WrongChecksum)
            data.checksum = Md5("other");
        if (c.end == End::Exception)
        {
            dir.Write("Installer.dmg/inside", "x"); // its size cannot be read
            data.currentSize = 10;
        }

        BackgroundDownloader first;
        first.StartDownload(data);
        if (c.end == End::Stop)
        {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (first.GetProgress() < 0.4 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            first.Stop(false);
        }
        EXPECT_EQ(WaitForEnd(first), c.status) << c.name;
        // The task is not awaited: the status alone must tell.
        EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"Installer.dmg"}) << c.name;
        EXPECT_TRUE(FileWriteLock(destination).Held()) << c.name;
        first.Stop(true);
    }
}

TEST_F(Download, DestinationThatCannotBeLockedIsNotWritten)
{
    TestSupport::LogCapture log;
    dir.Write("Installer.dmg.lock/inside", "x");
    EXPECT_EQ(Run(Request()), DownloadStatus::Failed);
    EXPECT_TRUE(log.Contains("Could not lock " + destination + " for writing (" + destination + ".lock: "))
        << log.All();
    EXPECT_FALSE(boost::filesystem::exists(destination));
    EXPECT_TRUE(server.Requests().empty());
}

TEST(FileChecks, SizeAndChecksum)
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

// The checksum is taken while the file is written; on every road to a whole
// file it must be the checksum of that file, and it must have been streamed
// (not read back afterwards).
TEST_F(Download, StreamedChecksumIsTheFilesOnEveryRoad)
{
    // Larger than the writer's buffers, so that pieces and prefix span them.
    const std::string big = RandomBytes(2500000, 11);
    const auto bigSize = static_cast<std::int64_t>(big.size());
    auto request = [&](std::int64_t currentSize) {
        BackgroundDownloader::Data data = Request(currentSize);
        data.checksum = Md5(big);
        data.expectedSize = bigSize;
        return data;
    };
    auto serve = [&](LoopbackServer::Reply reply) {
        reply.body = big;
        server.Serve("/Installer.dmg", reply);
    };

    enum class Road
    {
        Fresh,
        Resume,
        RangeIgnored,
        StopThenResume,
        InterruptedThenResumed,
        ChunkedInterruptedThenResumed
    };
    struct Case
    {
        const char* name;
        Road road;
    };
    const Case cases[] = {
        {"fresh", Road::Fresh},
        {"resume", Road::Resume},
        {"rangeIgnored", Road::RangeIgnored},
        {"stopThenResume", Road::StopThenResume},
        {"interruptedThenResumed", Road::InterruptedThenResumed},
        {"chunkedInterruptedThenResumed", Road::ChunkedInterruptedThenResumed},
    };
    for (const Case& c : cases)
    {
        boost::filesystem::remove(destination);
        std::int64_t current = 0;
        LoopbackServer::Reply whole;
        switch (c.road)
        {
        case Road::Fresh:
            break;
        case Road::Resume:
            // A damaged end of the kept part is fetched again.
            WriteFile(destination, big.substr(0, 1400000) + std::string(100, 'X'));
            current = 1400100;
            break;
        case Road::RangeIgnored:
            WriteFile(destination, std::string(1300000, 'Y'));
            current = 1300000;
            whole.ranges = false;
            break;
        case Road::StopThenResume:
        {
            LoopbackServer::Reply slow;
            slow.pieceDelayMs = 10;
            serve(slow);
            downloader.StartDownload(request(0));
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (downloader.GetProgress() < 0.3 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_FALSE(downloader.Stop(true)) << c.name;
            EXPECT_EQ(downloader.GetStatus(), DownloadStatus::Stopped) << c.name;
            current = FileSize(destination);
            EXPECT_GT(current, 0) << c.name;
            break;
        }
        case Road::InterruptedThenResumed:
        case Road::ChunkedInterruptedThenResumed:
        {
            LoopbackServer::Reply broken;
            broken.cutAfter = 1700001;
            broken.cut = LoopbackServer::Cut::Abrupt;
            if (c.road == Road::ChunkedInterruptedThenResumed)
                broken.mode = LoopbackServer::Body::Chunked;
            serve(broken);
            EXPECT_EQ(Run(request(0)), DownloadStatus::Interrupted) << c.name;
            current = FileSize(destination);
            break;
        }
        }
        serve(whole);
        EXPECT_EQ(Run(request(current)), DownloadStatus::Complete) << c.name;
        EXPECT_TRUE(downloader.ChecksumStreamed()) << c.name;
        EXPECT_EQ(downloader.GetChecksum(), Md5OfFile(destination)) << c.name;
        EXPECT_EQ(downloader.GetChecksum(), Md5(big)) << c.name;
    }
}

namespace
{

using Tolmera::UpdateManager::HashingFileWriter;

// Writes `bytes` through a HashingFileWriter at `offset` in pieces of
// varied sizes and returns what Finish() found.
HashingFileWriter::Digest WriteHashed(const std::string& path, std::int64_t offset, const std::string& bytes,
                                      bool abandon = false)
{
    HashingFileWriter writer(path, offset, false);
    std::ostream out(&writer);
    std::size_t at = 0;
    std::size_t piece = 1;
    while (at < bytes.size())
    {
        const std::size_t n = std::min(piece, bytes.size() - at);
        out.write(bytes.data() + at, static_cast<std::streamsize>(n));
        EXPECT_EQ(static_cast<std::int64_t>(out.tellp()), offset + static_cast<std::int64_t>(at + n));
        at += n;
        piece = piece * 7 % 300007 + 1;
    }
    if (abandon)
        writer.AbandonDigest();
    EXPECT_TRUE(out.good());
    return writer.Finish();
}

} // namespace

TEST(HashingFileWriter, DigestCoversTheKeptPrefixAndTheWrittenBytes)
{
    TestSupport::TempDir dir;
    const std::string path = dir / "file.bin";
    const std::string bytes = RandomBytes(3300000, 5);
    struct Case
    {
        const char* name;
        std::size_t kept; // bytes already in the file before the offset
    };
    for (const Case c : {Case{"empty", 0}, Case{"small", 1}, Case{"pastOneBuffer", 1500000}, Case{"all", 3300000}})
    {
        boost::filesystem::remove(path);
        WriteFile(path, bytes.substr(0, c.kept));
        const auto digest = WriteHashed(path, static_cast<std::int64_t>(c.kept), bytes.substr(c.kept));
        EXPECT_TRUE(digest.trusted) << c.name;
        EXPECT_EQ(digest.size, 3300000) << c.name;
        EXPECT_EQ(digest.md5, Md5(bytes)) << c.name;
        EXPECT_EQ(TestSupport::ReadFile(path), bytes) << c.name;
        EXPECT_TRUE(digest.Describes(path)) << c.name;
    }
}

// Where the digest cannot stand for the file, it says so: the file is then
// hashed itself.
TEST(HashingFileWriter, DigestThatCannotStandForTheFileIsNotTrusted)
{
    TestSupport::TempDir dir;
    const std::string path = dir / "file.bin";
    const std::string bytes = RandomBytes(1200000, 6);

    // Changed after it was written (same size, later time).
    WriteFile(path, "");
    auto digest = WriteHashed(path, 0, bytes);
    ASSERT_TRUE(digest.trusted);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        std::fstream change(path, std::ios::in | std::ios::out | std::ios::binary);
        change.seekp(10);
        change.put('Z');
    }
    EXPECT_FALSE(digest.Describes(path));

    // Longer than what was written: the bytes after it never reached the hash.
    WriteFile(path, bytes + "tail");
    digest = WriteHashed(path, 0, bytes);
    EXPECT_FALSE(digest.Describes(path));
    EXPECT_EQ(TestSupport::ReadFile(path), bytes + "tail");

    // Abandoned: no digest, but every byte is written.
    boost::filesystem::remove(path);
    digest = WriteHashed(path, 0, bytes, true);
    EXPECT_FALSE(digest.trusted);
    EXPECT_EQ(digest.md5, "");
    EXPECT_EQ(TestSupport::ReadFile(path), bytes);

    // Replaced by another file.
    digest = WriteHashed(path, 0, bytes);
    ASSERT_TRUE(digest.Describes(path));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    boost::filesystem::remove(path);
    WriteFile(path, bytes);
    EXPECT_FALSE(digest.Describes(path));
}

// The file trails what was put by one write of WriteSize at most, and a
// flush brings it level; flushes anywhere leave the digest whole.
TEST(HashingFileWriter, WritesAsItFillsAndAtOnceOnAFlush)
{
    TestSupport::TempDir dir;
    const std::string path = dir / "file.bin";
    const std::string bytes = RandomBytes(3300000, 13);
    const std::size_t kept = 1000;
    WriteFile(path, bytes.substr(0, kept));
    std::mt19937 random(3);
    HashingFileWriter writer(path, static_cast<std::int64_t>(kept), false);
    std::ostream out(&writer);
    std::size_t at = kept;
    while (at < bytes.size())
    {
        const std::size_t n = std::min<std::size_t>(random() % 70000 + 1, bytes.size() - at);
        out.write(bytes.data() + at, static_cast<std::streamsize>(n));
        at += n;
        const auto put = static_cast<std::int64_t>(out.tellp());
        ASSERT_EQ(put, static_cast<std::int64_t>(at));
        const std::int64_t trail = put - FileSize(path);
        EXPECT_GE(trail, 0);
        EXPECT_LE(trail, static_cast<std::int64_t>(HashingFileWriter::WriteSize)) << at;
        if (random() % 4 == 0)
        {
            out.flush();
            EXPECT_EQ(FileSize(path), put) << at;
        }
    }
    EXPECT_TRUE(out.good());
    const auto digest = writer.Finish();
    EXPECT_TRUE(digest.trusted);
    EXPECT_EQ(digest.md5, Md5(bytes));
    EXPECT_EQ(TestSupport::ReadFile(path), bytes);
}

TEST(FileWriteLock, OneHolderAtATime)
{
    TestSupport::TempDir dir;
    const std::string path = dir / "file.bin";
    {
        const FileWriteLock first(path);
        EXPECT_TRUE(first.Held());
        const FileWriteLock second(path);
        EXPECT_EQ(second.GetClaim(), FileWriteLock::Claim::Busy);
        EXPECT_EQ(second.Error(), "");
    }
    // The lock file goes with the lock; the file itself is never made.
    EXPECT_TRUE(Entries(dir.Path()).empty());
    const FileWriteLock later(path);
    EXPECT_TRUE(later.Held());
}

TEST(FileWriteLock, NoClaimWhereNoLockFileCanBeMade)
{
    TestSupport::TempDir dir;
    const std::string target = dir / "target";
    struct Case
    {
        const char* name;
        std::string path;
        std::string error;
    };
    ASSERT_EQ(::mkfifo((dir / "fifo.lock").c_str(), 0600), 0);
    ASSERT_EQ(::symlink(target.c_str(), (dir / "link.lock").c_str()), 0);
    dir.Write("folder.lock/inside", "x");
    const Case cases[] = {
        {"missingFolder", dir / "missing/file", "No such file or directory"},
        {"lockFileIsAFolder", dir / "folder", "Is a directory"},
        {"lockFileIsALink", dir / "link", "Too many levels of symbolic links"},
        {"lockFileIsAFifo", dir / "fifo", "not a regular file"}, // and open(2) does not wait for a writer
    };
    for (const Case& c : cases)
    {
        const FileWriteLock lock(c.path);
        EXPECT_EQ(lock.GetClaim(), FileWriteLock::Claim::Unavailable) << c.name;
        EXPECT_EQ(lock.Error(), c.error) << c.name;
    }
    EXPECT_FALSE(boost::filesystem::exists(target));
}
