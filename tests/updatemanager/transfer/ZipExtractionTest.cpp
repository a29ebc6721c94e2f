/*
 * Tests zip extraction and the file stream beneath it. One suite builds archives whose central
 * directory disagrees with a walk of their local headers, runs ExtractZip into a destination, and
 * checks the returned ProductState, that a sibling "outside" folder stays empty, and the exact
 * files and modes installed. The other suite compares ArchiveInputStream over an ArchiveFile with
 * an istringstream over the same bytes during thousands of random reads and seeks, comparing state
 * and position after each one.
 */
#include "updatemanager/src/transfer/ZipExtraction.h"
#include "updatemanager/src/transfer/ArchiveStream.h"

#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/ZipBuilder.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cstdio>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <sys/stat.h>

namespace fs = boost::filesystem;
using namespace Tolmera::UpdateManager;
using TestSupport::ZipBuilder;

namespace
{

// Archives whose central directory does not list exactly what a walk of
// their local headers meets: the extraction is checked on what it would
// write, whatever the directory says.
struct DisagreeingCase
{
    const char* name;
    std::function<std::string(const TestSupport::TempDir& dir)> archive; ///< writes it, returns its path
    // What ExtractZip must return for this archive.
    ProductState state;
    std::set<std::string> installed; ///< the files under the destination afterwards, each with its mode
};

void PrintTo(const DisagreeingCase& c, std::ostream* os)
{
    *os << c.name;
}

// Always writes to Case.zip, so a second call replaces the first archive. A failed write is only
// an EXPECT, so the path is still returned.
std::string Written(const TestSupport::TempDir& dir, const ZipBuilder& zip)
{
    const std::string path = dir / "Case.zip";
    EXPECT_TRUE(zip.Write(path));
    return path;
}

// Lists only regular files, found by symlink_status so links are neither followed nor listed, as
// "relative/path mode"; for example "bin/tool 755". Folders do not appear.
std::set<std::string> FilesUnder(const std::string& folder)
{
    std::set<std::string> files;
    // A destination that was never created gives the empty set expected from refused archives.
    if (!fs::exists(folder))
        return files;
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it)
        if (fs::is_regular_file(it->symlink_status()))
        {
            struct stat st = {};
            ::stat(it->path().c_str(), &st);
            char mode[8];
            // Masking with 07777 keeps the permission and special bits; " %03o" plus its NUL fits
            // in 8 bytes even with four octal digits.
            std::snprintf(mode, sizeof mode, " %03o", static_cast<unsigned>(st.st_mode & 07777));
            files.insert(fs::relative(it->path(), folder).string() + mode);
        }
    return files;
}

class DirectoryDisagreesTest : public ::testing::TestWithParam<DisagreeingCase>
{
protected:
    TestSupport::TempDir dir;
    TestSupport::LogCapture log;
};

TEST_P(DirectoryDisagreesTest, WhatTheEntriesHoldIsCheckedAndWritten)
{
    const DisagreeingCase& c = GetParam();
    // Created before extraction so that the emptiness check below has a folder to test and catches
    // anything written there.
    fs::create_directories(dir / "outside");
    const std::string archive = c.archive(dir);
    EXPECT_EQ(ExtractZip(archive, dir / "dest"), c.state);
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
    EXPECT_EQ(FilesUnder(dir / "dest"), c.installed);
}

INSTANTIATE_TEST_SUITE_P(
    Archives, DirectoryDisagreesTest,
    ::testing::Values(
        DisagreeingCase{
            "an escaping entry listed under a harmless name",
            [](const TestSupport::TempDir& d) {
                // Per the case name, the second local header names a path that leaves the
                // destination while the directory lists it as a harmless name; nothing may be
                // installed, not even first.txt.
                return Written(
                    d, ZipBuilder().File("first.txt", "x").File("../outside/listed.txt", "x").ListLastAs("listed.txt"));
            },
            ProductState::Error,
            {}},
        DisagreeingCase{"an escaping entry left out of the directory",
                        [](const TestSupport::TempDir& d) {
                            return Written(
                                d,
                                ZipBuilder().File("first.txt", "x").File("../outside/unlisted.txt", "x").UnlistLast());
                        },
                        ProductState::Error,
                        {}},
        DisagreeingCase{
            "an escaping entry after the end record",
            [](const TestSupport::TempDir& d) {
                // Read before the next Written call overwrites Case.zip.
                const std::string archive = TestSupport::ReadFile(Written(d, ZipBuilder().File("first.txt", "x")));
                const std::string name = "../outside/after.txt";
                // The second archive's local header and data alone.
                const std::string entry =
                    TestSupport::ReadFile(Written(d, ZipBuilder().File(name, "x"))).substr(0, 30 + name.size() + 1);
                return d.Write("Joined.zip", archive + entry);
            },
            ProductState::Error,
            {}},
        DisagreeingCase{"a harmless entry left out of the directory",
                        [](const TestSupport::TempDir& d) {
                            // Both files are built with mode 0755, yet the expected b.txt is 644:
                            // the entry met only by walking the local headers gets no mode from
                            // the directory.
                            return Written(d,
                                           ZipBuilder().File("a.txt", "a", 0755).File("b.txt", "b", 0755).UnlistLast());
                        },
                        ProductState::InstallComplete,
                        {"a.txt 755", "b.txt 644"}},
        DisagreeingCase{"a directory that lists every entry",
                        [](const TestSupport::TempDir& d) {
                            // The folder entry itself is not among the expected files, because
                            // FilesUnder lists regular files only.
                            return Written(d,
                                           ZipBuilder().Folder("bin").File("bin/tool", "t", 0755).File("a.txt", "a"));
                        },
                        ProductState::InstallComplete,
                        {"a.txt 644", "bin/tool 755"}}));

// A stream over an archive file reads and seeks as a stream over the same
// bytes in memory does, across the blocks it reads and up to the length it
// shows.
struct StreamCase
{
    const char* name;
    std::size_t fileSize;
    // ~0u is larger than any file here, so the whole file is shown.
    std::size_t length; ///< what the stream shows
};

void PrintTo(const StreamCase& c, std::ostream* os)
{
    *os << c.name;
}

class ArchiveStreamTest : public ::testing::TestWithParam<StreamCase>
{
protected:
    TestSupport::TempDir dir;
};

TEST_P(ArchiveStreamTest, ReadsAndSeeksAsAStreamInMemory)
{
    const StreamCase& c = GetParam();
    std::string bytes(c.fileSize, '\0');
    // A fixed seed makes both the file bytes and the sequence of operations repeat on every run.
    std::mt19937 random(5);
    for (auto& b : bytes)
        b = static_cast<char>(random());
    const ArchiveFile file(dir.Write("file.bin", bytes));
    ASSERT_TRUE(file.Valid());
    ArchiveInputStream archive(file, c.length);
    // The reference stream holds exactly what the archive stream shows, min(length, size) bytes.
    std::istringstream expected(bytes.substr(0, std::min(c.length, bytes.size())));

    const auto visible = static_cast<std::streamoff>(std::min(c.length, bytes.size()));
    const std::streamoff block = static_cast<std::streamoff>(ArchiveStreamBuf::BlockSize);
    std::uniform_int_distribution<int> what(0, 5);
    for (int step = 0; step < 3000; ++step)
    {
        SCOPED_TRACE("step " + std::to_string(step));
        const int op = what(random);
        if (op == 0) // a read of up to two blocks
        {
            // n ranges from 0 to 2*block+6, so a read can cross up to two block boundaries.
            const auto n = static_cast<std::streamsize>(random() % (2 * block + 7));
            std::string a(static_cast<std::size_t>(n), '\0'), b(static_cast<std::size_t>(n), '\0');
            archive.read(&a[0], n);
            expected.read(&b[0], n);
            ASSERT_EQ(archive.gcount(), expected.gcount());
            // ASSERT_TRUE keeps gtest from printing both buffers, which may each run to two
            // blocks, on a mismatch.
            ASSERT_TRUE(a == b);
        }
        else if (op == 1) // a small read
        {
            // Zeroed arrays mean that a short read leaves equal bytes after the count, so the
            // whole buffers can be compared.
            char a[37] = {}, b[37] = {};
            archive.read(a, sizeof a);
            expected.read(b, sizeof b);
            ASSERT_EQ(archive.gcount(), expected.gcount());
            ASSERT_EQ(std::string(a, sizeof a), std::string(b, sizeof b));
        }
        else if (op == 2) // to anywhere, or just past the end
        {
            // The target ranges from 0 to visible+1, so one position is just past the end, where
            // both streams must react alike.
            const std::streamoff to = static_cast<std::streamoff>(random() % (visible + 2));
            archive.seekg(to);
            expected.seekg(to);
        }
        else if (op == 3) // back or on from here
        {
            // by ranges from -block/2 to +block/2, so seeks go back or forward across block edges.
            const std::streamoff by = static_cast<std::streamoff>(random() % (block + 1)) - block / 2;
            archive.seekg(by, std::ios::cur);
            expected.seekg(by, std::ios::cur);
        }
        else if (op == 4) // from the end
        {
            // Up to 99 bytes back from the end; on short or empty streams this goes before the
            // start and must fail the same way.
            const std::streamoff back = -static_cast<std::streamoff>(random() % 100);
            archive.seekg(back, std::ios::end);
            expected.seekg(back, std::ios::end);
        }
        else
        {
            ASSERT_EQ(archive.peek(), expected.peek());
            ASSERT_EQ(archive.get(), expected.get());
        }
        // The state and position are compared after every operation, including failed seeks,
        // before any clear.
        ASSERT_EQ(archive.rdstate(), expected.rdstate());
        ASSERT_EQ(archive.tellg(), expected.tellg());
        // A failed stream would fail every later step, so both are cleared together to let the
        // walk go on.
        if (!archive)
        {
            archive.clear();
            expected.clear();
        }
    }
}

// The second case shows 2 blocks + 99 of a larger file, so reads and end-relative seeks stop
// inside the third block; the empty case has visible 0, so absolute seeks go only to 0 or 1.
INSTANTIATE_TEST_SUITE_P(Files, ArchiveStreamTest,
                         ::testing::Values(StreamCase{"a few blocks", 3 * ArchiveStreamBuf::BlockSize + 4321, ~0u},
                                           StreamCase{"a few blocks, shown up to inside the third",
                                                      3 * ArchiveStreamBuf::BlockSize + 4321,
                                                      2 * ArchiveStreamBuf::BlockSize + 99},
                                           StreamCase{"exactly one block", ArchiveStreamBuf::BlockSize, ~0u},
                                           StreamCase{"less than a page", 100, ~0u}, StreamCase{"empty", 0, ~0u}));

} // namespace
