/*
 * Gives a reader random access to a file through a read-only memory map instead of read calls.
 * MappedFile owns the map, and the descriptor is closed once mmap returns, because the mapping
 * outlives it. MappedStreamBuf, which borrows the file, exposes a Window-sized slice of it as the
 * get area. Whenever reading or seeking leaves that slice, it moves to the slice that holds the
 * new position and asks MappedFile to drop the pages of the old one. MappedInputStream attaches
 * that buffer to an std::istream.
 */
#include "updatemanager/src/transfer/MappedInputStream.h"

#include "basictools/UniqueFd.h"

#include <algorithm>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Tolmera::UpdateManager
{

namespace
{

// Queried once and cached, since Release runs on every window move.
std::size_t PageSize()
{
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

} // namespace

MappedFile::MappedFile(const std::string& path)
{
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st = {};
    // A failed open, a failed fstat or anything but a regular file leaves the object invalid with
    // size 0.
    if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    _size = static_cast<std::size_t>(st.st_size);
    // mmap rejects a zero length, so an empty file is valid with no data; every read on it then
    // meets the end at once.
    if (_size == 0)
    {
        _valid = true;
        return;
    }
    void* data = ::mmap(nullptr, _size, PROT_READ, MAP_PRIVATE, fd.Get(), 0);
    if (data == MAP_FAILED)
    {
        // Reset so that Size() never reports bytes that are not mapped.
        _size = 0;
        return;
    }
    // Read front to back: the kernel reads ahead further and drops behind.
    ::madvise(data, _size, MADV_SEQUENTIAL);
    _data = static_cast<const char*>(data);
    _valid = true;
}

MappedFile::~MappedFile()
{
    if (_data)
        ::munmap(const_cast<char*>(_data), _size);
}

void MappedFile::Release(std::size_t offset, std::size_t length) const
{
    const std::size_t page = PageSize();
    // Only pages lying wholly inside the range are dropped: the start is rounded up and the end
    // rounded down. With 4096-byte pages, offset 100 and length 5000 give start 4096 and end 4096,
    // so nothing is released.
    const std::size_t start = (offset + page - 1) / page * page; // whole pages only
    // Clamped to the file size, so a window cut short by the end of the file is released up to its
    // last whole page only.
    const std::size_t end = std::min(offset + length, _size) / page * page;
    if (_data && end > start)
        ::madvise(const_cast<char*>(_data) + start, end - start, MADV_DONTNEED);
}

MappedStreamBuf::MappedStreamBuf(const MappedFile& file, std::size_t length)
    : _file(file), _size(std::min(length, file.Size()))
{
    // Sets up the first window; with an unmapped (empty) file the get area stays null.
    MoveTo(0);
}

std::size_t MappedStreamBuf::Position() const
{
    // The absolute offset in the file. When there is no map it is 0, because all three get
    // pointers are null.
    return _windowStart + static_cast<std::size_t>(gptr() - eback());
}

void MappedStreamBuf::MoveTo(std::size_t position)
{
    // Windows are aligned to multiples of Window. With Window at 2 MiB, position 5 MiB gives a
    // window starting at 4 MiB.
    const std::size_t start = position / Window * Window;
    if (start != _windowStart)
        _file.Release(_windowStart, Window);
    // When the length ends exactly on a window boundary, a position equal to it yields an empty
    // window at the end, from which underflow reports end of file.
    _windowStart = std::min(start, _size);
    const std::size_t end = std::min(_windowStart + Window, _size);
    char* base = const_cast<char*>(_file.Data());
    if (!base)
    {
        setg(nullptr, nullptr, nullptr);
        return;
    }
    setg(base + _windowStart, base + position, base + end);
}

MappedStreamBuf::int_type MappedStreamBuf::underflow()
{
    if (gptr() < egptr())
        return traits_type::to_int_type(*gptr());
    // With the window used up, the position is the window's end, which selects the next window.
    const std::size_t position = Position();
    if (position >= _size)
        return traits_type::eof();
    MoveTo(position);
    return traits_type::to_int_type(*gptr());
}

std::streamsize MappedStreamBuf::showmanyc()
{
    const std::size_t position = Position();
    // Returning -1 at the end tells the stream that no further read can succeed.
    return position < _size ? static_cast<std::streamsize>(_size - position) : -1;
}

std::streamsize MappedStreamBuf::xsgetn(char_type* s, std::streamsize n)
{
    std::streamsize copied = 0;
    while (copied < n)
    {
        // Refills only when the window is exhausted. End of file ends the copy early, and the
        // short count is returned.
        if (gptr() == egptr() && traits_type::eq_int_type(underflow(), traits_type::eof()))
            break;
        const std::streamsize chunk = std::min<std::streamsize>(n - copied, egptr() - gptr());
        std::memcpy(s + copied, gptr(), static_cast<std::size_t>(chunk));
        // A chunk never exceeds one window (2 MiB), so it fits the int that gbump takes.
        gbump(static_cast<int>(chunk));
        copied += chunk;
    }
    return copied;
}

MappedStreamBuf::pos_type MappedStreamBuf::seekoff(off_type off, std::ios_base::seekdir dir,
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
    // Any position from 0 to the end inclusive may be sought; anything else fails without moving.
    if (target < 0 || target > static_cast<off_type>(_size))
        return pos_type(off_type(-1));
    // A zero offset from the current position is a tell, so it leaves the window untouched.
    if (off != 0 || dir != std::ios_base::cur)
    {
        const std::size_t position = static_cast<std::size_t>(target);
        // A target inside the current window only moves the read pointer, which avoids releasing
        // and rebuilding the window.
        if (eback() && position >= _windowStart &&
            position < _windowStart + static_cast<std::size_t>(egptr() - eback()))
            setg(eback(), eback() + (position - _windowStart), egptr());
        else
            MoveTo(position);
    }
    return pos_type(target);
}

MappedStreamBuf::pos_type MappedStreamBuf::seekpos(pos_type pos, std::ios_base::openmode which)
{
    // An absolute position is handled as an offset from the beginning.
    return seekoff(off_type(pos), std::ios_base::beg, which);
}

MappedInputStream::MappedInputStream(const MappedFile& file, std::size_t length)
    : std::istream(nullptr), _buffer(file, length)
{
    // The base class is built before the member buffer exists, so the stream starts with no
    // buffer. rdbuf then attaches the buffer and clears the stream's error state.
    rdbuf(&_buffer);
}

} // namespace Tolmera::UpdateManager
