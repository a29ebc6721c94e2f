#include "updatemanager/src/transfer/BackgroundDownloader.h"

#include "basictools/CLog.h"
#include "basictools/CTiming.h"
#include "basictools/Paths.h"
#include "updatemanager/src/transfer/DiskSpace.h"
#include "updatemanager/src/transfer/FileChecks.h"

#include <Poco/URI.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <algorithm>
#include <limits>
#include <memory>
#include <ostream>

namespace fs = boost::filesystem;

namespace Tolmera::UpdateManager
{

namespace
{

const char* const Category = "download";

// 0: the default StallLimit.
std::atomic<std::int64_t> stallLimitMs{0};

std::chrono::milliseconds StallLimitNow()
{
    const std::int64_t ms = stallLimitMs.load();
    return ms > 0 ? std::chrono::milliseconds(ms) : BackgroundDownloader::StallLimit;
}

double Fraction(std::int64_t part, std::int64_t whole)
{
    if (whole < 1 || part < 0)
        return 0.0;
    return std::min(1.0, static_cast<double>(part) / static_cast<double>(whole));
}

// A budget no download reaches: where the free space is unknown, only a
// failed write ends a download of unknown size.
constexpr std::int64_t Unbounded = std::numeric_limits<std::int64_t>::max() / 4;

struct WriteBudget
{
    std::int64_t bytes = Unbounded; // may still be written
    std::int64_t reserve = 0;       // left free beyond them
};

// What a download may still add to `destination`: the free space of its
// file system beyond the reserve.
WriteBudget BudgetFor(const std::string& destination)
{
    const fs::path folder = fs::path(destination).parent_path();
    const std::string where = folder.empty() ? std::string(".") : folder.string();
    const DiskSpace space = DiskSpaceAt(where);
    WriteBudget budget;
    if (!space.known)
    {
        Logger().Log(Category, LogLevel::Warning, "The free space of ", fs::path(where),
                     " is unknown: only the disk bounds the download of ", destination);
        return budget;
    }
    budget.reserve =
        std::min(space.size / 100 * BackgroundDownloader::ReservePercent, BackgroundDownloader::ReserveLimit);
    budget.bytes = std::max<std::int64_t>(0, space.available - budget.reserve);
    return budget;
}

// Points the slot at a stream for the object's time.
class ScopedStream
{
public:
    ScopedStream(std::ostream*& slot, std::ostream& stream) : _slot(slot) { _slot = &stream; }
    ~ScopedStream() { _slot = nullptr; }
    ScopedStream(const ScopedStream&) = delete;
    ScopedStream& operator=(const ScopedStream&) = delete;

private:
    std::ostream*& _slot;
};

} // namespace

BackgroundDownloader::BackgroundDownloader()
{
    // The session asks before every wait for data: what it handed out is
    // written then, so that the file holds what the progress shows during a
    // stall and a kill loses nothing that arrived, while a fast transfer
    // still writes in large pieces (one per read from the connection).
    _session.SetWaitCheck([this] {
        if (_file)
            _file->flush();
        return KeepWaiting();
    });
}

void BackgroundDownloader::SetStallLimit(std::chrono::milliseconds limit)
{
    stallLimitMs.store(limit.count());
}

bool BackgroundDownloader::KeepWaiting()
{
    if (!_keepRunning.load())
        return false;
    if (std::chrono::steady_clock::now() - _windowStart >= StallLimitNow())
        _stalled = true;
    return !_stalled;
}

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
            Logger().Log(Category, LogLevel::Error, "Error while reading file size for", copy.destination, " : ",
                         e.what());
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
    // Also after an answer framed unsoundly: the bytes before the fault are
    // the resource's (what arrived after them is not written), and the
    // checksum of the resumed file still decides.
    return _downloaded <= ResumeBackOff ? DownloadStatus::Failed : DownloadStatus::Interrupted;
}

void BackgroundDownloader::HttpDownload(const Data& data)
{
    CLog* log = &Logger();
    // The destination is written between quotes as it is, not escaped: the
    // log shows the real file name.
    log->Log(Category, LogLevel::Info, "HttpDownload Start ", UrlForLog(data.url), " -> ", InQuotes(data.destination),
             " (expected size: ", data.expectedSize, ", checksum: ", data.checksum);
    DownloadStatus outcome = DownloadStatus::Failed;
    try
    {
        const Poco::URI uri(data.url);
        // An address without a scheme is a host name followed by a path.
        // Otherwise the address goes to the session as written: the URI's
        // string form decodes escapes such as "%2F" and "%2B", and a server
        // that checks a signed address refuses the changed one.
        const std::string address = uri.getScheme().empty() ? "http://" + data.url : data.url;
        SetStatus(DownloadStatus::Downloading);
        outcome = DownloadLocked(address, data);
    }
    catch (const std::exception& e)
    {
        log->Log(Category, LogLevel::Error, "Error while downloading ", UrlForLog(data.url), " to ", data.destination,
                 " : ", e.what());
        outcome = FailureStatus();
    }
    // The outcome shows only now that the file is closed and its lock let
    // go: no one sees the end of a download whose last bytes are not on disk
    // yet, or whose file a next download could not take yet.
    SetStatus(outcome);
}

DownloadStatus BackgroundDownloader::DownloadLocked(const std::string& address, const Data& data)
{
    // One writer per file from its first change to the verdict: the digest
    // taken while writing (over the kept part, read back first) stands for
    // the file only if no one else wrote it meanwhile.
    const FileWriteLock lock(data.destination);
    if (lock.GetClaim() == FileWriteLock::Claim::Busy)
    {
        // Interrupted, not Failed: the file is the other download's to
        // finish, and a failed one would be removed under it; a later
        // attempt finds it complete, or free to resume.
        Logger().Log(Category, LogLevel::Warning, "Download of ", data.destination,
                     " refused: another download is writing it");
        return DownloadStatus::Interrupted;
    }
    if (!lock.Held())
    {
        Logger().Log(Category, LogLevel::Error, "Could not lock ", data.destination, " for writing (", lock.LockPath(),
                     ": ", lock.Error(), ")");
        return DownloadStatus::Failed;
    }

    std::int64_t offset = data.currentSize;
    const bool exists = fs::exists(data.destination);
    if ((!exists && offset != 0) || (exists && static_cast<std::int64_t>(fs::file_size(data.destination)) != offset))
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

    // A file that cannot fit is refused before anything is asked or
    // written: what is on disk stays for a later attempt.
    if (data.expectedSize >= 1 && !Fits(data, data.expectedSize))
        return DownloadStatus::Failed;

    const Outcome outcome = Transfer(address, data, offset);
    if (outcome.removeFile)
    {
        // Still under the lock: no other download has taken the file.
        boost::system::error_code ec;
        fs::remove(data.destination, ec);
    }
    return outcome.status == DownloadStatus::Downloading ? Verify(data) : outcome.status;
}

BackgroundDownloader::Outcome BackgroundDownloader::Transfer(const std::string& address, const Data& data,
                                                             std::int64_t offset)
{
    // The checksum is computed while the file is written (see Verify).
    const bool hash = !data.checksum.empty();
    auto writer = std::make_unique<HashingFileWriter>(data.destination, offset, false, hash);

    Outcome outcome;
    {
        Tolmera::CTiming timing("Download " + data.destination, LogLevel::Notice, true);
        _windowStart = std::chrono::steady_clock::now();
        _windowBase = offset;
        _stalled = false;
        _session.SetOffset(offset);
        _session.Request(address, {});
        bool startOver = false;
        if (offset > 0 && _session.IsOk() && !_session.ContinuesAtOffset())
        {
            // The server ignored "Range" (or answered another range): writing
            // its body at the offset would corrupt the file, so start over.
            // The file is emptied only once the new answer is known to fit.
            Logger().Log(Category, LogLevel::Warning, "Resume refused for ", data.destination,
                         ", downloading it again from the start");
            writer.reset();
            startOver = true;
            offset = 0;
            _downloaded = 0;
            _session.SetOffset(0);
            _session.Request(address, {});
        }
        // Without a "Content-Length" there is no total, resumed or not (the
        // offset alone would be taken for one and fail every check).
        _total = _session.TotalSize() >= _session.Offset() ? _session.TotalSize() : -1;

        if (!_session.IsOk())
        {
            if (const std::optional<DownloadStatus> ended = EndedByUs(data))
                outcome.status = *ended;
            else
                outcome.status = _session.Result() == HttpSession::ResultCode::ConnectionFailed
                                     ? DownloadStatus::Interrupted
                                     : FailureStatus();
        }
        else if (data.expectedSize < 1 && _total >= 1 && !Fits(data, _total))
        {
            // The described size was checked before the request.
            outcome.status = DownloadStatus::Failed;
        }
        else
        {
            if (startOver)
                writer = std::make_unique<HashingFileWriter>(data.destination, 0, true, hash);
            _extension = _session.Extension();
            _progress.store(_session.Progress());
            std::ostream file(writer.get());
            const ScopedStream flushed(_file, file);
            outcome = ReadBody(data, file);
        }
    }
    if (!writer)
    {
        _streamed = HashingFileWriter::Digest();
        return outcome;
    }
    const bool opened = writer->IsOpen();
    // Only a transfer that goes on to verification needs the digest; the
    // others must not wait for it (a Stop() is answered at once).
    if (outcome.status != DownloadStatus::Downloading)
        writer->AbandonDigest();
    _streamed = writer->Finish();
    // The last bytes are written only now. (A file that could not be opened
    // failed the first write already, or needed none.)
    if (opened && writer->WriteFailed() && outcome.status == DownloadStatus::Downloading)
    {
        Logger().Log(Category, LogLevel::Error, "Could not write to ", data.destination);
        return {DownloadStatus::Failed, true};
    }
    return outcome;
}

bool BackgroundDownloader::Fits(const Data& data, std::int64_t size) const
{
    // Bytes within the file's present size are overwritten, not added.
    const std::int64_t toWrite = size - FileSize(data.destination);
    if (toWrite <= 0)
        return true;
    const WriteBudget budget = BudgetFor(data.destination);
    if (toWrite <= budget.bytes)
        return true;
    Logger().Log(Category, LogLevel::Error, "Download of ", data.destination, " refused: ", toWrite,
                 " bytes are still to be written, more than the ", budget.bytes,
                 " bytes free beyond the disk's reserve of ", budget.reserve, " bytes");
    return false;
}

DownloadStatus BackgroundDownloader::SettleByResult() const
{
    const auto result = _session.Result();
    if (result == HttpSession::ResultCode::Interrupted)
        return DownloadStatus::Interrupted;
    if (result != HttpSession::ResultCode::Complete)
        return FailureStatus();
    return DownloadStatus::Downloading;
}

// A wait that Stop() or the stall window ended: the status it leaves, or
// none when it was neither.
std::optional<DownloadStatus> BackgroundDownloader::EndedByUs(const Data& data)
{
    if (!_keepRunning.exchange(true))
        return DownloadStatus::Stopped;
    if (_stalled)
    {
        Logger().Log(Category, LogLevel::Error, "Download of ", data.destination, " stalled: less than ", StallMinimum,
                     " bytes in ", StallLimitNow().count(), " ms");
        return DownloadStatus::Interrupted;
    }
    return std::nullopt;
}

BackgroundDownloader::Outcome BackgroundDownloader::ReadBody(const Data& data, std::ostream& file)
{
    CLog* log = &Logger();
    // Nothing is written past the size the description gives or the answer
    // announces: an endless or lying server would fill the disk.
    std::int64_t limit = data.expectedSize >= 1 ? data.expectedSize : 0;
    if (_session.TotalSize() - _session.Offset() >= 0 && _session.TotalSize() >= 1)
        limit = limit > 0 ? std::min(limit, _session.TotalSize()) : _session.TotalSize();
    // Neither gives a size: the disk's reserve bounds the download instead.
    // The free space is asked for once, and again only when the bytes it
    // allowed are written.
    WriteBudget budget;
    std::int64_t budgetEnd = 0;
    if (limit == 0)
    {
        budget = BudgetFor(data.destination);
        budgetEnd = _downloaded + budget.bytes;
    }

    for (;;)
    {
        if (!_session.Poll())
            return {SettleByResult()};
        std::int64_t room = (limit > 0 ? limit : budgetEnd) - _downloaded;
        if (room <= 0 && limit == 0)
        {
            file.flush(); // the free space shows only what is written
            budget = BudgetFor(data.destination);
            budgetEnd = _downloaded + budget.bytes;
            room = budget.bytes;
        }
        if (room <= 0)
        {
            if (_session.HasMoreBody())
            {
                if (limit > 0)
                    log->Log(Category, LogLevel::Error, "Download of ", data.destination, " goes past its size of ",
                             limit, " bytes");
                else
                    log->Log(Category, LogLevel::Error, "Download of ", data.destination,
                             " stopped: the disk keeps a reserve of ", budget.reserve,
                             " bytes free and the answer gives no size");
                return {DownloadStatus::Failed, true};
            }
            if (const std::optional<DownloadStatus> ended = EndedByUs(data))
                return {*ended};
            continue; // the body ended or broke: the poll tells which
        }
        const auto most = static_cast<std::size_t>(std::min<std::int64_t>(room, HttpSession::ChunkSize));
        if (_session.ReadChunk(file, most) == 0)
        {
            if (const std::optional<DownloadStatus> ended = EndedByUs(data))
                return {*ended};
            return {_session.Poll() ? DownloadStatus::Interrupted : SettleByResult()};
        }
        _progress.store(_session.Progress());
        _downloaded = _session.Downloaded();
        if (_downloaded < 0)
        {
            log->Log(Category, LogLevel::Error, "Could not write to ", data.destination);
            return {DownloadStatus::Failed, true};
        }
        if (!_keepRunning.exchange(true))
            return {DownloadStatus::Stopped};
        if (_downloaded - _windowBase >= StallMinimum)
        {
            _windowStart = std::chrono::steady_clock::now();
            _windowBase = _downloaded;
        }
        else if (!KeepWaiting())
        {
            // Bytes trickle in, each faster than a wait slice.
            if (const std::optional<DownloadStatus> ended = EndedByUs(data))
                return {*ended};
        }
    }
}

DownloadStatus BackgroundDownloader::Verify(const Data& data)
{
    CLog* log = &Logger();
    const std::string& destination = data.destination;
    log->Log(Category, LogLevel::Info, "Download complete (", InQuotes(destination), ")");

    DownloadStatus verdict = DownloadStatus::Complete;
    const std::int64_t size = FileSize(destination);
    if (_total < 1)
    {
        log->Log(Category, LogLevel::Error, "Invalid expected size for ", destination, " (", _total, ")");
    }
    else
    {
        _downloaded = size;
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
        if (size != data.expectedSize)
        {
            verdict = DownloadStatus::Failed;
            log->Log(Category, LogLevel::Error, "The size of ", destination, " is ", size, " while ", data.expectedSize,
                     " is expected");
        }
    }

    _checksum.clear();
    _checksumStreamed = false;
    if (!data.checksum.empty())
    {
        // The digest taken while writing stands for the file only when the
        // file is still exactly what was written.
        _checksumStreamed = _streamed.Describes(destination);
        _checksum = _checksumStreamed ? _streamed.md5 : Md5OfFile(destination);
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
    // A file short of the described size is what an interrupted transfer
    // leaves: it is resumed, not thrown away.
    if (verdict == DownloadStatus::Failed && data.expectedSize >= 1 && size < data.expectedSize)
        verdict = DownloadStatus::Interrupted;
    return verdict;
}

} // namespace Tolmera::UpdateManager
