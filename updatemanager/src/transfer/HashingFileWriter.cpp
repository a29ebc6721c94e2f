#include "updatemanager/src/transfer/HashingFileWriter.h"

#include "basictools/WriteAll.h"

#include <Poco/Crypto/DigestEngine.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace Tolmera::UpdateManager
{

namespace
{

// Longest wait of the writer for a buffer the hash still holds. A hash that
// lags further (a long kept prefix on a slow disk) is given up, so that the
// writer and a Stop() behind it are never held: the file is then hashed
// after the transfer.
constexpr std::chrono::milliseconds HashLag{500};

// As Tolmera::WriteAll, but at the file offset `at` (pwrite(2)), so that no
// seek is needed between the buffers.
bool WriteAllAt(int fd, const char* data, std::size_t size, std::int64_t at)
{
    const auto write = [fd, &at](const char* d, std::size_t n) {
        const ssize_t done = ::pwrite(fd, d, n, static_cast<off_t>(at));
        if (done > 0)
            at += done;
        return done;
    };
    return Tolmera::WriteAllWith(write, data, size);
}

} // namespace

HashingFileWriter::HashingFileWriter(const std::string& path, std::int64_t offset, bool truncate, bool hash)
    : _path(path), _position(offset)
{
    _fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0666);
    if (_fd < 0)
    {
        _failed = true;
        return;
    }
    for (std::size_t i = 0; i < (hash ? BufferCount : 1); ++i)
    {
        _buffers.push_back(std::make_unique<Buffer>(BufferSize));
        _free.push_back(_buffers.back().get());
    }
    TakeFree();
    SetSlice();
    if (hash)
        _hasher = std::thread([this, offset] { HashLoop(offset); });
}

HashingFileWriter::~HashingFileWriter()
{
    AbandonDigest();
    Finish();
}

void HashingFileWriter::AbandonDigest()
{
    {
        const std::lock_guard<std::mutex> lock(_mutex);
        _abandoned = true;
    }
    _changed.notify_all();
}

// Writes what was put since the last write, at its place in the file; the
// put area then goes on from there.
bool HashingFileWriter::WritePending()
{
    const auto size = static_cast<std::size_t>(pptr() - pbase());
    if (size == 0)
        return !_failed;
    if (!_failed && !WriteAllAt(_fd, pbase(), size, _position))
        _failed = true;
    _position += static_cast<std::int64_t>(size);
    _used += size;
    setp(pptr(), epptr());
    return !_failed;
}

// A full put area: it is written, then the next slice of the buffer takes
// its place, or a buffer of its own once this one is written whole.
bool HashingFileWriter::NextPutArea()
{
    if (_finished || !WritePending())
        return false;
    if (!_current || _used == _current->size())
    {
        HandOn();
        if (!TakeFree())
            return false;
    }
    SetSlice();
    return true;
}

// The written part of the current buffer goes to the hash (which frees the
// buffer); unhashed, the one buffer is filled again.
void HashingFileWriter::HandOn()
{
    if (_current && _used > 0 && _hasher.joinable())
    {
        {
            const std::lock_guard<std::mutex> lock(_mutex);
            _toHash.push_back({_current, _used});
        }
        _changed.notify_all();
        _current = nullptr;
    }
    _used = 0;
    setp(nullptr, nullptr);
}

bool HashingFileWriter::TakeFree()
{
    if (_failed)
        return false;
    if (_current)
        return true;
    std::unique_lock<std::mutex> lock(_mutex);
    if (!_changed.wait_for(lock, HashLag, [this] { return !_free.empty(); }))
    {
        _abandoned = true;
        _changed.notify_all();
        _changed.wait(lock, [this] { return !_free.empty(); });
    }
    _current = _free.back();
    _free.pop_back();
    _used = 0;
    return true;
}

// The put area: from the first unwritten byte of the buffer to the end of
// its WriteSize slice, so that no write is larger.
void HashingFileWriter::SetSlice()
{
    const std::size_t end = std::min((_used / WriteSize + 1) * WriteSize, _current->size());
    setp(_current->data() + _used, _current->data() + end);
}

HashingFileWriter::int_type HashingFileWriter::overflow(int_type c)
{
    if (pptr() == epptr() && !NextPutArea())
        return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof()))
    {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
        return c;
    }
    return traits_type::not_eof(c);
}

std::streamsize HashingFileWriter::xsputn(const char* data, std::streamsize count)
{
    std::streamsize done = 0;
    while (done < count)
    {
        if (pptr() == epptr() && !NextPutArea())
            break;
        const auto room = static_cast<std::streamsize>(epptr() - pptr());
        const auto n = std::min(room, count - done);
        std::memcpy(pptr(), data + done, static_cast<std::size_t>(n));
        pbump(static_cast<int>(n));
        done += n;
    }
    return done;
}

int HashingFileWriter::sync()
{
    return WritePending() ? 0 : -1;
}

HashingFileWriter::pos_type HashingFileWriter::seekoff(off_type off, std::ios_base::seekdir dir,
                                                       std::ios_base::openmode which)
{
    if (off != 0 || dir != std::ios_base::cur || !(which & std::ios_base::out) || _fd < 0)
        return pos_type(off_type(-1));
    return pos_type(_position + (pptr() - pbase()));
}

HashingFileWriter::pos_type HashingFileWriter::seekpos(pos_type, std::ios_base::openmode)
{
    return pos_type(off_type(-1));
}

void HashingFileWriter::HashLoop(std::int64_t prefix)
{
    Poco::Crypto::DigestEngine engine("MD5");
    bool complete = true;
    bool abandoned = false;
    std::int64_t hashed = 0;

    // The kept prefix first: the bytes written come after it.
    if (prefix > 0)
    {
        std::vector<char> chunk(BufferSize);
        while (hashed < prefix)
        {
            {
                const std::lock_guard<std::mutex> lock(_mutex);
                abandoned = _abandoned;
            }
            if (abandoned)
                break;
            const auto want = static_cast<std::size_t>(std::min<std::int64_t>(prefix - hashed, BufferSize));
            const ssize_t got = ::pread(_fd, chunk.data(), want, static_cast<off_t>(hashed));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
            {
                complete = false;
                break;
            }
            engine.update(chunk.data(), static_cast<std::size_t>(got));
            hashed += got;
        }
    }

    std::unique_lock<std::mutex> lock(_mutex);
    for (;;)
    {
        _changed.wait(lock, [this] { return !_toHash.empty() || _noMore; });
        if (_toHash.empty())
            break;
        const Piece piece = _toHash.front();
        _toHash.pop_front();
        abandoned = _abandoned;
        if (!abandoned && complete)
        {
            lock.unlock();
            engine.update(piece.buffer->data(), piece.size);
            lock.lock();
            hashed += static_cast<std::int64_t>(piece.size);
        }
        _free.push_back(piece.buffer);
        _changed.notify_all();
    }
    _hashed = hashed;
    _hashComplete = complete && !_abandoned;
    if (_hashComplete)
        _md5 = Poco::DigestEngine::digestToHex(engine.digest());
}

void HashingFileWriter::StopHashing()
{
    if (!_hasher.joinable())
        return;
    {
        const std::lock_guard<std::mutex> lock(_mutex);
        _noMore = true;
    }
    _changed.notify_all();
    _hasher.join();
}

HashingFileWriter::Digest HashingFileWriter::Finish()
{
    if (_finished)
        return _digest;
    _finished = true;
    WritePending();
    HandOn();
    StopHashing();
    setp(nullptr, nullptr);
    if (_fd >= 0)
    {
        if (::close(_fd) != 0)
            _failed = true;
        _fd = -1;
        const std::lock_guard<std::mutex> lock(_mutex);
        _digest.trusted = !_failed && _hashComplete && _hashed == _position;
        _digest.size = _hashed;
        if (_digest.trusted)
            _digest.md5 = _md5;
    }
    struct stat st = {};
    if (_digest.trusted && ::stat(_path.c_str(), &st) == 0)
    {
        _digest.stamp = {static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino),
                         static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                         static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
    }
    else
    {
        _digest.trusted = false;
        _digest.md5.clear();
    }
    return _digest;
}

bool HashingFileWriter::Digest::Describes(const std::string& path) const
{
    struct stat st = {};
    if (!trusted || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    const std::array<std::int64_t, 5> now{static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino),
                                          static_cast<std::int64_t>(st.st_size),
                                          static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                          static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
    return now == stamp && size == st.st_size;
}

} // namespace Tolmera::UpdateManager
