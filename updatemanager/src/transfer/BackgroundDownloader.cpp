#include "updatemanager/src/transfer/BackgroundDownloader.h"

#include "basictools/CLog.h"
#include "basictools/CTiming.h"
#include "updatemanager/src/transfer/FileTools.h"

#include <Poco/URI.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <algorithm>
#include <fstream>
#include <vector>

namespace fs = boost::filesystem;

namespace Tolmera::UpdateManager
{

namespace
{

const char* const Category = "download";

// Write buffer of the destination file: the body arrives in chunks of at
// most 8 KB, the disk is better served in larger pieces.
constexpr std::size_t FileBufferSize = 1024 * 1024;

double Fraction(std::int64_t part, std::int64_t whole)
{
    if (whole < 1 || part < 0)
        return 0.0;
    return std::min(1.0, static_cast<double>(part) / static_cast<double>(whole));
}

} // namespace

BackgroundDownloader::BackgroundDownloader() = default;

BackgroundDownloader::~BackgroundDownloader()
{
    _keepRunning.store(false);
    if (_task.valid())
        _task.wait();
}

void BackgroundDownloader::StartDownload(const Data& data)
{
    _keepRunning.store(false);
    if (_task.valid())
        _task.get();

    Data copy = data;
    boost::system::error_code ec;
    if (fs::exists(fs::symlink_status(copy.destination, ec)))
    {
        try
        {
            copy.currentSize = static_cast<std::int64_t>(fs::file_size(copy.destination));
        }
        catch (const std::exception& e)
        {
            CSingleton<CLog>::Instance()->Log(Category, LogLevel::Error, "Error while reading file size for",
                                              copy.destination, " : ", e.what());
        }
    }

    SetStatus(DownloadStatus::Idle);
    _progress.store(Fraction(copy.currentSize, copy.expectedSize));
    _keepRunning.store(true);

    if (boost::algorithm::istarts_with(copy.url, "ftp"))
        _task = std::async(std::launch::async, [] {}); // no FTP transfer: the status stays Idle
    else
        _task = std::async(std::launch::async, [this, copy] { HttpDownload(copy); });
}

bool BackgroundDownloader::Stop(bool wait)
{
    const bool previous = _keepRunning.exchange(false);
    if (wait && _task.valid())
    {
        _task.wait();
        return false;
    }
    return previous;
}

DownloadStatus BackgroundDownloader::FailureStatus() const
{
    return _downloaded <= ResumeBackOff ? DownloadStatus::Failed : DownloadStatus::Interrupted;
}

void BackgroundDownloader::HttpDownload(const Data& data)
{
    CLog* log = CSingleton<CLog>::Instance();
    log->Log(Category, LogLevel::Info, "HttpDownload Start ", UrlForLog(data.url), " -> ", fs::path(data.destination),
             " (expected size: ", data.expectedSize, ", checksum: ", data.checksum);
    try
    {
        const Poco::URI uri(data.url);
        // An address without a scheme is a host name followed by a path.
        const std::string address = uri.getScheme().empty() ? "http://" + data.url : uri.toString();
        SetStatus(DownloadStatus::Downloading);

        std::int64_t offset = data.currentSize;
        const bool exists = fs::exists(data.destination);
        if ((!exists && offset != 0) ||
            (exists && static_cast<std::int64_t>(fs::file_size(data.destination)) != offset))
        {
            if (exists)
                fs::remove(data.destination);
            offset = 0;
        }
        else if (offset > 0)
        {
            offset = offset > ResumeBackOff ? offset - ResumeBackOff : 0;
        }
        _progress.store(Fraction(data.currentSize, data.expectedSize));
        _downloaded = offset;

        Transfer(address, data, offset);

        if (GetStatus() == DownloadStatus::Downloading)
            Verify(data);
    }
    catch (const std::exception& e)
    {
        log->Log(Category, LogLevel::Error, "Error while downloading ", UrlForLog(data.url), " to ",
                 data.destination, " : ", e.what());
        SetStatus(FailureStatus());
    }
}

void BackgroundDownloader::Transfer(const std::string& address, const Data& data, std::int64_t offset)
{
    if (!fs::exists(data.destination))
        std::ofstream(data.destination, std::ios::binary | std::ios::trunc);

    std::vector<char> buffer(FileBufferSize);
    std::fstream file;
    file.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    file.open(data.destination, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(offset);

    {
        Tolmera::CTiming timing("Download " + data.destination, LogLevel::Notice, true);
        _session.SetOffset(offset);
        _session.Request(address, {});
        if (offset > 0 && _session.IsOk() && !_session.ContinuesAtOffset())
        {
            // The server ignored "Range" (or answered another range): writing
            // its body at the offset would corrupt the file, so start over.
            CSingleton<CLog>::Instance()->Log(Category, LogLevel::Warning, "Resume refused for ",
                                              data.destination, ", downloading it again from the start");
            file.close();
            file.open(data.destination, std::ios::in | std::ios::out | std::ios::binary | std::ios::trunc);
            offset = 0;
            _downloaded = 0;
            _session.SetOffset(0);
            _session.Request(address, {});
        }
        _total = _session.TotalSize();

        if (!_session.IsOk())
        {
            SetStatus(_session.Result() == HttpSession::ResultCode::ConnectionFailed ? DownloadStatus::Interrupted
                                                                                      : FailureStatus());
        }
        else
        {
            _extension = _session.Extension();
            _progress.store(_session.Progress());
            for (;;)
            {
                if (!_session.Poll())
                {
                    const auto result = _session.Result();
                    if (result == HttpSession::ResultCode::Interrupted)
                        SetStatus(DownloadStatus::Interrupted);
                    else if (result != HttpSession::ResultCode::Complete)
                        SetStatus(FailureStatus());
                    break;
                }
                if (_session.ReadChunk(file) == 0)
                {
                    SetStatus(DownloadStatus::Interrupted);
                    break;
                }
                _progress.store(_session.Progress());
                _downloaded = _session.Downloaded();
                if (!_keepRunning.exchange(true))
                {
                    SetStatus(DownloadStatus::Stopped);
                    break;
                }
            }
        }
    }
    file.close();
}

void BackgroundDownloader::Verify(const Data& data)
{
    CLog* log = CSingleton<CLog>::Instance();
    const std::string& destination = data.destination;
    log->Log(Category, LogLevel::Info, "Download complete (", fs::path(destination), ")");

    DownloadStatus verdict = DownloadStatus::Complete;
    if (_total < 1)
    {
        log->Log(Category, LogLevel::Error, "Invalid expected size for ", destination, " (", _total, ")");
    }
    else
    {
        _downloaded = FileSize(destination);
        if (_downloaded != _total)
        {
            verdict = DownloadStatus::Failed;
            log->Log(Category, LogLevel::Error, "The size of ", destination, " is ", _downloaded, " while ", _total,
                     " is expected");
        }
    }
    // The server's description of the file is the reference the transfer
    // itself cannot give (a body ended early or sent without a length).
    if (data.expectedSize >= 1)
    {
        const std::int64_t size = FileSize(destination);
        if (size != data.expectedSize)
        {
            verdict = DownloadStatus::Failed;
            log->Log(Category, LogLevel::Error, "The size of ", destination, " is ", size, " while ",
                     data.expectedSize, " is expected");
        }
    }

    _checksum.clear();
    if (!data.checksum.empty())
    {
        _checksum = Md5OfFile(destination);
        log->Log(Category, LogLevel::Debug, "Checksum : '", _checksum, "'. Expected: '", data.checksum, "'");
        if (_checksum != data.checksum)
        {
            verdict = DownloadStatus::Failed;
            log->Log(Category, LogLevel::Error, "Bad checksum for ", destination);
        }
    }
    else
    {
        log->Log(Category, LogLevel::Warning, "No expected checksum for ", destination, ". Can't verify download.");
    }
    SetStatus(verdict);
}

} // namespace Tolmera::UpdateManager
