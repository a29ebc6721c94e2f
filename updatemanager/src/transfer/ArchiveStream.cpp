/*
 * Provides read-only stream access to a prefix of a regular file. ArchiveFile opens the file,
 * rejects anything that is not a regular file, and reads by offset with pread, so it depends on no
 * shared file position. ArchiveStreamBuf exposes at most `length` bytes of it through one
 * BlockSize buffer, records the file offset of that buffer in _blockStart, and supports seeking
 * within the prefix. ArchiveInputStream is an istream over such a buffer.
 */
#include "updatemanager/src/transfer/ArchiveStream.h"

#include <algorithm>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Tolmera::UpdateManager
{

ArchiveFile::ArchiveFile(const std::string& path) : _fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC))
{
    struct stat st = {};
    // A failed fstat, or a directory, device or pipe, resets the descriptor; _size then becomes 0
    // and every later read returns 0.
    if (_fd.Valid() && (::fstat(_fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)))
        _fd.Reset();
    _size = _fd.Valid() ? static_cast<std::size_t>(st.st_size) : 0;
}

std::size_t ArchiveFile::ReadAt(std::size_t offset, char* to, std::size_t length) const
{
    std::size_t done = 0;
    // pread may return fewer bytes than asked, so the loop continues. It stops at _size, at end of
    // file or at any error other than EINTR, and returns how much it got.
    while (done < length && offset + done < _size)
    {
        const ssize_t n = ::pread(_fd.Get(), to + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// The stream is the first `length` bytes, capped at the file's size: with length 100 on a 40-byte
// file, _size is 40.
ArchiveStreamBuf::ArchiveStreamBuf(const ArchiveFile& file, std::size_t length)
    : _file(file), _size(std::min(length, file.Size())), _block(BlockSize, '\0')
{
    // An empty get area sends the first read through underflow.
    setg(&_block[0], &_block[0], &_block[0]);
}

ArchiveStreamBuf::int_type ArchiveStreamBuf::underflow()
{
    if (gptr() < egptr())
        return traits_type::to_int_type(*gptr());
    const std::size_t position = Position();
    // The read never goes past _size: at position 38 of 40 it asks for 2 bytes even when BlockSize
    // is larger.
    const std::size_t n =
        position < _size ? _file.ReadAt(position, &_block[0], std::min(BlockSize, _size - position)) : 0;
    // _blockStart records where the buffer's first byte sits in the file; seekoff uses it to tell
    // whether a target is already buffered.
    _blockStart = position;
    setg(&_block[0], &_block[0], &_block[0] + n);
    return n == 0 ? traits_type::eof() : traits_type::to_int_type(*gptr());
}

std::streamsize ArchiveStreamBuf::showmanyc()
{
    const std::size_t position = Position();
    // Returns the characters left before _size; -1 tells the stream that none are available.
    return position < _size ? static_cast<std::streamsize>(_size - position) : -1;
}

ArchiveStreamBuf::pos_type ArchiveStreamBuf::seekoff(off_type off, std::ios_base::seekdir dir,
                                                     std::ios_base::openmode which)
{
    if (!(which & std::ios_base::in))
        return pos_type(off_type(-1));
    off_type base = 0;
    if (dir == std::ios_base::cur)
        base = static_cast<off_type>(Position());
    else if (dir == std::ios_base::end)
        base = static_cast<off_type>(_size);
    const off_type target = base + off;
    // Seeking to exactly _size is allowed and lands at the end of the stream.
    if (target < 0 || target > static_cast<off_type>(_size))
        return pos_type(off_type(-1));
    const auto position = static_cast<std::size_t>(target);
    const std::size_t inBlock = static_cast<std::size_t>(egptr() - eback());
    // For example, a block at 100 holding 50 bytes covers targets 100 through 150. A target of 150
    // puts gptr at egptr, so the next read goes through underflow.
    if (position >= _blockStart && position <= _blockStart + inBlock)
    {
        setg(eback(), eback() + (position - _blockStart), egptr());
    }
    else
    {
        // Read at the next underflow, from there.
        _blockStart = position;
        setg(&_block[0], &_block[0], &_block[0]);
    }
    return pos_type(target);
}

ArchiveStreamBuf::pos_type ArchiveStreamBuf::seekpos(pos_type pos, std::ios_base::openmode which)
{
    return seekoff(off_type(pos), std::ios_base::beg, which);
}

ArchiveInputStream::ArchiveInputStream(const ArchiveFile& file, std::size_t length)
    : std::istream(nullptr), _buffer(file, length)
{
    // The istream base is built before _buffer exists, so it starts with a null buffer. rdbuf then
    // attaches _buffer and also clears the badbit that the null buffer set.
    rdbuf(&_buffer);
}

} // namespace Tolmera::UpdateManager
