#pragma once

#include "updatemanager/src/transfer/FileWriteLock.h"
#include "updatemanager/src/transfer/HashingFileWriter.h"
#include "updatemanager/src/transfer/HttpSession.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>

namespace Tolmera::UpdateManager
{

/// Status of a background download.
enum class DownloadStatus : int
{
    Idle = 0,        ///< started, the task has not begun yet
    Downloading = 1, ///< the task runs and bytes arrive
    Interrupted = 2, ///< could not connect, or the transfer broke off: resume later
    Stopped = 3,     ///< stopped on request after a chunk
    Complete = 4,    ///< transferred and verified
    Failed = 5       ///< verification failed, or an early failure
};

/// Downloads one installer file on a task of its own.
///
/// A partial destination is resumed: the last 32,768 bytes already on disk
/// are fetched again, in case the end of an interrupted file is damaged. A
/// finished file is verified by its size (the transfer's and, when given,
/// the expected one) and, when one is given, its MD5 checksum, computed
/// while the file is written (over the kept part first on a resume) and
/// taken from the finished file only when that digest cannot stand for it;
/// a file short of the expected size is an interrupted one, kept for the
/// resume. Log lines go to category "download"; no line carries a URL's
/// password.
///
/// Bounds a server cannot move: a file that cannot fit (what is still to be
/// written to it, by the expected size or else the size the answer
/// announces, beyond the free space of the destination's file system less
/// its reserve: ReservePercent of its size, at most ReserveLimit) is refused
/// before anything is written and fails, the file left as it was
/// ("Download of <destination> refused: N bytes are still to be written,
/// more than the M bytes free beyond the disk's reserve of R bytes");
/// nothing is written past the expected size (or the size the answer
/// announces), which fails the download; a download that neither gives a
/// size stops before the free space falls below the reserve and fails
/// ("Download of <destination> stopped: the disk keeps a reserve of N bytes
/// free and the answer gives no size"); a write that fails (a full disk)
/// fails it at once; less than
/// StallMinimum bytes in StallLimit interrupts it; Stop() takes effect
/// within a fraction of a second, also while the server sends nothing. A
/// download failed by one of the bounds on size or space removes its file:
/// nothing it leaves fills the disk.
///
/// What has arrived is on disk: every byte the session handed out is
/// written to the file before the session waits for more, so a stalled or
/// killed download keeps it.
///
/// One writer per installer: from before its first change to the file
/// until its verdict, a download holds the file's FileWriteLock (the lock
/// file "<destination>.lock" beside it, removed afterwards). A download of
/// a file that another download holds, in this process or another, leaves
/// the file alone: it logs "Download of <destination> refused: another
/// download is writing it" and ends Interrupted, to be tried again later. A
/// lock file that cannot be made fails the download ("Could not lock ...").
/// The lock is let go before the final status shows, on every way out.
///
/// The owning thread calls StartDownload(), Stop() and the destructor and
/// may read GetStatus() and GetProgress() at any time; GetChecksum() and
/// GetExtension() only after it has seen DownloadStatus::Complete. The
/// destructor stops the task and waits for it.
class BackgroundDownloader
{
public:
    /// One download request.
    struct Data
    {
        std::string url;               ///< the installer's address
        std::string destination;       ///< the file to write
        std::string checksum;          ///< expected MD5 in lowercase hexadecimal; "" when none
        std::int64_t expectedSize = 0; ///< expected file size; below 1 when not given
        std::int64_t currentSize = 0;  ///< bytes already on disk as far as the caller knows
    };

    /// Bytes fetched again before a resume offset.
    static constexpr std::int64_t ResumeBackOff = 32768;

    /// A transfer that receives less than StallMinimum bytes within
    /// StallLimit is interrupted.
    static constexpr std::int64_t StallMinimum = 1024;
    static constexpr std::chrono::milliseconds StallLimit{60000};

    /// The free space a download of unknown size leaves on the disk:
    /// ReservePercent of the file system's size, at most ReserveLimit.
    static constexpr std::int64_t ReservePercent = 5;
    static constexpr std::int64_t ReserveLimit = std::int64_t{1} << 30;

    /// Replaces StallLimit for every downloader (tests); zero restores it.
    static void SetStallLimit(std::chrono::milliseconds limit);

    BackgroundDownloader();
    ~BackgroundDownloader();

    BackgroundDownloader(const BackgroundDownloader&) = delete;
    BackgroundDownloader& operator=(const BackgroundDownloader&) = delete;

    /// Stops and awaits a previous task, then launches a new one on a thread
    /// of its own and returns. An error launching the thread propagates.
    void StartDownload(const Data& data);

    /// Asks the task to stop after its current chunk. With `wait` and a
    /// task, blocks until the task has ended and returns false; otherwise
    /// returns whether the task had been asked to keep running.
    bool Stop(bool wait);

    /// The body of the download task (runs on the calling thread).
    void HttpDownload(const Data& data);

    DownloadStatus GetStatus() const { return static_cast<DownloadStatus>(_status.load()); }

    /// Fraction 0.0 to 1.0 of the whole file.
    double GetProgress() const { return _progress.load(); }

    /// MD5 of the finished file; "" when none was expected.
    const std::string& GetChecksum() const { return _checksum; }

    /// The installer extension, dot included, once a response was accepted.
    const std::string& GetExtension() const { return _extension; }

    /// Whether GetChecksum() was computed while the file was written (true)
    /// or by reading the finished file again; read like GetChecksum().
    bool ChecksumStreamed() const { return _checksumStreamed; }

private:
    /// How a transfer, or a step of it, ended (task only).
    struct Outcome
    {
        /// Downloading while the file goes on to verification.
        DownloadStatus status = DownloadStatus::Downloading;
        /// A bound on size or space, or a failed write, failed it: its file
        /// goes, so that nothing it leaves fills the disk.
        bool removeFile = false;
    };

    void SetStatus(DownloadStatus status) { _status.store(static_cast<int>(status)); }
    DownloadStatus FailureStatus() const;
    // The transfer and its verdict under the file's write lock; the status
    // shows the outcome only after the lock is let go.
    DownloadStatus DownloadLocked(const std::string& address, const Data& data);
    Outcome Transfer(const std::string& address, const Data& data, std::int64_t offset);
    Outcome ReadBody(const Data& data, std::ostream& file);
    // Whether a file of `size` bytes fits on the destination's disk, beside
    // its reserve; when not, the refusal is logged.
    bool Fits(const Data& data, std::int64_t size) const;
    DownloadStatus SettleByResult() const;
    std::optional<DownloadStatus> EndedByUs(const Data& data);
    bool KeepWaiting();
    DownloadStatus Verify(const Data& data);

    std::future<void> _task;
    std::atomic<bool> _keepRunning{false};
    std::atomic<double> _progress{0.0};
    std::atomic<int> _status{static_cast<int>(DownloadStatus::Idle)};
    HttpSession _session;
    std::int64_t _downloaded = 0;
    std::int64_t _total = 0;
    std::string _checksum;
    std::string _extension;
    HashingFileWriter::Digest _streamed; // of the last transfer (task only)
    bool _checksumStreamed = false;
    // The stall window (task only): when it began and the count then.
    std::chrono::steady_clock::time_point _windowStart{};
    std::int64_t _windowBase = 0;
    bool _stalled = false;
    // The file the body goes to (task only, while ReadBody runs): flushed
    // before every wait of the session.
    std::ostream* _file = nullptr;
};

} // namespace Tolmera::UpdateManager
