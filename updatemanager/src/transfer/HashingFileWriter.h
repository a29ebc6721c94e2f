#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

namespace Tolmera::UpdateManager
{

/// Writes a file from a position on and computes its MD5 on a thread of
/// its own while it is written: first over the bytes the file keeps before
/// that position (read back from the file), then over every byte written.
/// A verified download thus costs about the longer of the transfer and the
/// hash, not their sum.
///
/// The digest stands for the file only if no one else writes it meanwhile:
/// the kept part is read back as soon as the writer is made, and a change
/// to it after that shows neither in the digest nor in the file's stamp. A
/// caller whose file others may write makes the writer only once it holds
/// the file's FileWriteLock, and keeps that until it has used the digest.
///
/// Writes are gathered in buffers of BufferSize bytes and written to the
/// file as they fill, WriteSize bytes at a time at most, so the file trails
/// what was put by WriteSize bytes at most; a buffer written whole is
/// handed to the hash, and at most BufferCount of them exist, so memory stays flat
/// however long the file. A flush (sync) writes what is gathered at once:
/// the file then holds every byte put. A failed write fails the stream
/// (std::ostream reports it) and WriteFailed(). Only the put position can
/// be asked for (tellp()); other seeks fail.
///
/// One thread writes; Finish() or the destructor ends the hash thread.
class HashingFileWriter : public std::streambuf
{
public:
    static constexpr std::size_t BufferSize = 1024 * 1024;
    static constexpr std::size_t BufferCount = 4;
    /// The most one write(2) takes: on a busy machine a 1 MiB write costs
    /// several times the kernel time per byte of a 256 KiB one.
    static constexpr std::size_t WriteSize = 256 * 1024;
    static_assert(BufferSize % WriteSize == 0, "a buffer is written in whole slices");

    /// Opens `path` (created when missing) for writing at `offset`; with
    /// `truncate` it is emptied first (the offset must then be 0). Without
    /// `hash` it only writes and Finish() gives an untrusted digest.
    /// IsOpen() tells whether the file could be opened.
    HashingFileWriter(const std::string& path, std::int64_t offset, bool truncate, bool hash = true);
    ~HashingFileWriter() override;

    HashingFileWriter(const HashingFileWriter&) = delete;
    HashingFileWriter& operator=(const HashingFileWriter&) = delete;

    bool IsOpen() const { return _fd >= 0; }

    /// The file could not be opened, or a write to it failed: it lacks
    /// bytes that were put.
    bool WriteFailed() const { return _failed; }

    /// What Finish() found.
    struct Digest
    {
        bool trusted = false;                ///< every byte from 0 to `size` went through the hash, no error
        std::int64_t size = 0;               ///< bytes hashed: the kept prefix and those written
        std::string md5;                     ///< 32 lowercase hexadecimal digits; "" when not trusted
        std::array<std::int64_t, 5> stamp{}; ///< device, inode, size, modification time when closed

        /// The digest is trusted and `path` is still the file as it was
        /// closed, of `size` bytes; otherwise hash the file itself.
        bool Describes(const std::string& path) const;
    };

    /// Writes what is buffered, waits for the hash, closes the file. Later
    /// calls give the same result.
    Digest Finish();

    /// The digest is not wanted: the hash stops at once (the kept prefix is
    /// not read further), and Finish() gives an untrusted digest. Writing
    /// goes on as before. The destructor abandons an unfinished digest.
    void AbandonDigest();

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* data, std::streamsize count) override;
    int sync() override;
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

private:
    using Buffer = std::vector<char>;
    struct Piece
    {
        Buffer* buffer;
        std::size_t size;
    };

    bool WritePending();
    bool NextPutArea();
    void HandOn();
    bool TakeFree();
    void SetSlice();
    void HashLoop(std::int64_t prefix);
    void StopHashing();

    std::string _path;
    int _fd = -1;
    std::int64_t _position = 0; // file position of the put area's start
    bool _failed = false;
    bool _finished = false;
    Digest _digest;
    std::vector<std::unique_ptr<Buffer>> _buffers;
    Buffer* _current = nullptr;
    std::size_t _used = 0; // bytes of _current already written to the file

    std::mutex _mutex;
    std::condition_variable _changed;
    std::deque<Piece> _toHash;  // written pieces the hash has still to take, in order
    std::vector<Buffer*> _free; // buffers neither filled nor hashed
    bool _noMore = false;       // the writer is done: hash what is queued and end
    bool _abandoned = false;    // the hash lagged too far behind and was given up
    bool _hashComplete = false; // every byte reached the hash
    std::int64_t _hashed = 0;
    std::string _md5;
    std::thread _hasher; // last: started once everything above exists
};

} // namespace Tolmera::UpdateManager
