#pragma once

#include "basictools/UniqueFd.h"

#include <cstddef>
#include <istream>
#include <streambuf>
#include <string>

namespace Tolmera::UpdateManager
{

/// An archive file opened for reading at any offset, closed when this goes.
class ArchiveFile
{
public:
    /// Opens `path`, a regular file; Valid() tells whether that worked.
    explicit ArchiveFile(const std::string& path);

    bool Valid() const { return _fd.Valid(); }
    std::size_t Size() const { return _size; }

    /// Reads up to `length` bytes at `offset` into `to`; the count read
    /// (less only at the end of the file or on an error).
    std::size_t ReadAt(std::size_t offset, char* to, std::size_t length) const;

private:
    UniqueFd _fd;
    std::size_t _size = 0;
};

/// The buffer of an input stream over an ArchiveFile: it reads a large
/// block at a time, and a seek or a position query within the block read
/// is a pointer move, with no system call.
class ArchiveStreamBuf : public std::streambuf
{
public:
    static constexpr std::size_t BlockSize = 256u << 10;

    /// Reads the first `length` bytes of `file` (all of it at most).
    ArchiveStreamBuf(const ArchiveFile& file, std::size_t length);

protected:
    int_type underflow() override;
    std::streamsize showmanyc() override;
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

private:
    std::size_t Position() const { return _blockStart + static_cast<std::size_t>(gptr() - eback()); }

    const ArchiveFile& _file;
    std::size_t _size;
    std::size_t _blockStart = 0;
    std::string _block;
};

/// An std::istream over an ArchiveFile, for readers that make many small
/// reads and seeks (the archive library's). It may show only the file's
/// first `length` bytes: to the reader the file ends there.
class ArchiveInputStream : public std::istream
{
public:
    explicit ArchiveInputStream(const ArchiveFile& file, std::size_t length = static_cast<std::size_t>(-1));

private:
    ArchiveStreamBuf _buffer;
};

} // namespace Tolmera::UpdateManager
