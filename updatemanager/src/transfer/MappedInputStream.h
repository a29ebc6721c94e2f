#pragma once

#include <cstddef>
#include <istream>
#include <streambuf>
#include <string>

namespace Tolmera::UpdateManager
{

/// A file mapped read-only into memory, unmapped when this goes. An empty
/// file maps to no memory and still counts as open.
class MappedFile
{
public:
    /// Opens and maps `path`; Valid() tells whether that worked.
    explicit MappedFile(const std::string& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    bool Valid() const { return _valid; }
    const char* Data() const { return _data; }
    std::size_t Size() const { return _size; }

    /// Lets the kernel take back the pages of [offset, offset + length)
    /// from this process (they are read again from the file when touched),
    /// so that reading a large file through the map does not keep all of it
    /// resident.
    void Release(std::size_t offset, std::size_t length) const;

private:
    const char* _data = nullptr;
    std::size_t _size = 0;
    bool _valid = false;
};

/// The buffer of an input stream over a MappedFile: reads and seeks are
/// pointer moves, with no system call. The readable area is a window of
/// the map that moves on as the reading does; the window left behind is
/// released (MappedFile::Release), so only about two windows stay resident.
class MappedStreamBuf : public std::streambuf
{
public:
    static constexpr std::size_t Window = 2u << 20;

    /// Reads the first `length` bytes of `file` (all of it at most).
    MappedStreamBuf(const MappedFile& file, std::size_t length);

protected:
    int_type underflow() override;
    std::streamsize showmanyc() override;
    std::streamsize xsgetn(char_type* s, std::streamsize n) override;
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

private:
    std::size_t Position() const;
    /// Makes the window hold `position` (the end of the file included).
    void MoveTo(std::size_t position);

    const MappedFile& _file;
    std::size_t _size;
    std::size_t _windowStart = 0;
};

/// An std::istream over a file mapped read-only, for readers that make
/// many small reads and seeks (the archive library's). It may show only the
/// file's first `length` bytes: to the reader the file ends there.
class MappedInputStream : public std::istream
{
public:
    explicit MappedInputStream(const MappedFile& file, std::size_t length = static_cast<std::size_t>(-1));

private:
    MappedStreamBuf _buffer;
};

} // namespace Tolmera::UpdateManager
