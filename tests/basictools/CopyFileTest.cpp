/*
 * Checks CopyFile against real filesystems: one test copies files of several sizes and modes onto
 * a fresh tmpfs and compares bytes and permissions, the other makes copies fail in four ways and
 * checks the thrown std::system_error and what is left at the target. Each test skips itself when
 * its tmpfs cannot be mounted. The helpers make reproducible content, read a mode, and hold a
 * umask for one scope.
 */
#include "basictools/CopyFile.h"
#include "tests/support/HelperFixture.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <random>
#include <sys/stat.h>
#include <system_error>

namespace fs = boost::filesystem;
using Tolmera::CopyFile;

namespace
{

std::string RandomBytes(std::size_t size)
{
    // Seeded with the size, so each size gets the same bytes on every run and a failure repeats
    // exactly.
    std::mt19937 random(static_cast<unsigned>(size));
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

mode_t Permissions(const std::string& path)
{
    struct stat st = {};
    // A file that cannot be examined reads as mode 0, which no case expects, so a missing copy
    // shows as a mismatch.
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The umask of the process while the object lives.
class ScopedUmask
{
public:
    // umask returns the mask it replaces; the destructor puts that back, and copying is deleted so
    // it is restored only once.
    explicit ScopedUmask(mode_t mask) : _before(::umask(mask)) {}
    ~ScopedUmask() { ::umask(_before); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t _before;
};

} // namespace

TEST(CopyFile, CopiesEveryByteAndThePermissionsOntoAnotherFilesystem)
{
    // A fresh tmpfs is another filesystem than any folder outside it, where
    // a copy inside the kernel is refused as a cross-device link.
    TestSupport::TmpfsMount other("16m");
    if (!other.Mounted())
        GTEST_SKIP() << other.Error();
    TestSupport::TempDir dir;
    // With umask 022, a copy created with mode 0777 would come out as 0755, so the 0777 case
    // passes only when CopyFile sets the mode itself.
    const ScopedUmask mask(022);
    const struct
    {
        std::size_t size;
        mode_t mode;
    } cases[] = {{0, 0644}, {1, 0600}, {64 * 1024, 0755}, {200 * 1024 + 7, 0777}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.size << " bytes, mode " << std::oct << c.mode);
        const std::string from = dir.Write("from-" + std::to_string(c.size), RandomBytes(c.size));
        ASSERT_EQ(::chmod(from.c_str(), c.mode), 0);
        const std::string to = other / ("to-" + std::to_string(c.size));

        CopyFile(from, to);
        EXPECT_EQ(TestSupport::ReadFile(to), TestSupport::ReadFile(from));
        EXPECT_EQ(Permissions(to), c.mode);
    }
}

TEST(CopyFile, AFailedCopyThrowsAndLeavesNothingOfItsOwn)
{
    TestSupport::TmpfsMount small("64k");
    if (!small.Mounted())
        GTEST_SKIP() << small.Error();
    TestSupport::TempDir dir;
    const std::string source = dir.Write("source", "the source");
    // One MiB cannot fit into the 64k mount, so copying it there runs the target filesystem out of
    // space.
    const std::string large = dir.Write("large", RandomBytes(1024 * 1024));
    const std::string existing = dir.Write("existing", "there before");
    fs::create_directories(dir / "folder");
    const struct
    {
        const char* name;
        std::string from, to;
        std::string named;   ///< the path the error names
        const char* toAfter; ///< what `to` holds afterwards (nullptr: it does not exist)
    } cases[] = {
        {"the target exists", source, existing, existing, "there before"},
        {"the source is missing", dir / "missing", dir / "to-missing", dir / "missing", nullptr},
        {"the source is a folder", dir / "folder", dir / "to-folder", dir / "folder", nullptr},
        {"the target's filesystem is full", large, small / "large", small / "large", nullptr},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        try
        {
            CopyFile(c.from, c.to);
            ADD_FAILURE() << "no exception";
        }
        catch (const std::system_error& e)
        {
            // The message must name the path in `named`: the target when it already exists,
            // otherwise the path that failed.
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
        }
        if (c.toAfter)
            EXPECT_EQ(TestSupport::ReadFile(c.to), c.toAfter);
        else
            EXPECT_FALSE(fs::exists(c.to));
    }
    // No partial copy of the large file may remain on the full mount.
    EXPECT_TRUE(fs::is_empty(small.Path()));
}
