// Entries an archive hides from its listings, and listings that promise
// what the extraction will not write: the extraction installs nothing that
// escaped the checks, and refuses such an archive as it refuses any other.
#include "updatemanager/src/transfer/ArchiveStream.h"
#include "updatemanager/src/transfer/ZipCheckedDecompress.h"
#include "updatemanager/src/transfer/ZipCheckedEntries.h"
#include "updatemanager/src/transfer/ZipExtraction.h"

#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/ZipBuilder.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fstream>
#include <functional>
#include <grp.h>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = boost::filesystem;
using namespace Tolmera::UpdateManager;
using TestSupport::ReadFile;
using TestSupport::ZipBuilder;

namespace
{

// An ordinary local user: what an install run by one may write is what
// matters here, as root could write anywhere anyway.
constexpr uid_t OrdinaryUser = 65534;

// Every file and link under `folder`, with a file's content and a link's
// target, without following links.
std::map<std::string, std::string> Tree(const std::string& folder)
{
    std::map<std::string, std::string> tree;
    if (!fs::exists(folder))
        return tree;
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it)
    {
        const std::string name = it->path().lexically_relative(folder).string();
        const fs::file_status st = it->symlink_status();
        if (fs::is_symlink(st))
            tree[name] = "-> " + fs::read_symlink(it->path()).string();
        else if (fs::is_regular_file(st))
            tree[name] = ReadFile(it->path().string());
    }
    return tree;
}

// A sandbox of an archive, the destination and a folder outside it. For an
// extraction as the ordinary user (when the tests run as root), that user
// owns them and may write to them, so that whatever the extraction wrote
// there would show; else they are this process's.
class ExtractionSandbox
{
public:
    explicit ExtractionSandbox(bool forOrdinaryUser = true) : _forOrdinaryUser(forOrdinaryUser)
    {
        fs::create_directories(Destination());
        fs::create_directories(Outside());
        ::chmod(dir.Path().c_str(), 0755);
        for (const std::string& folder : {Root(), Destination(), Outside()})
        {
            ::chmod(folder.c_str(), 0755);
            if (::geteuid() == 0 && _forOrdinaryUser)
            {
                EXPECT_EQ(::chown(folder.c_str(), OrdinaryUser, OrdinaryUser), 0);
            }
        }
    }

    std::string Root() const { return dir / "work"; }
    std::string Destination() const { return Root() + "/dest"; }
    std::string Outside() const { return Root() + "/outside"; }
    std::string Archive() const { return Root() + "/Product.zip"; }

    void Write(const ZipBuilder& zip) const { ASSERT_TRUE(zip.Write(Archive())); }
    void WriteBytes(const std::string& bytes) const { std::ofstream(Archive(), std::ios::binary) << bytes; }

    /// Something of the ordinary user's, at `path` under the work folder.
    void Own(const std::string& path) const
    {
        if (::geteuid() == 0 && _forOrdinaryUser)
        {
            EXPECT_EQ(::lchown(path.c_str(), OrdinaryUser, OrdinaryUser), 0);
        }
    }

    struct Outcome
    {
        int state = -1; ///< the extraction's ProductState; -1 when it did not end
        std::string log;
    };

    /// ExtractZip of the archive into the destination, run as the ordinary
    /// user in a child process.
    Outcome ExtractAsOrdinaryUser() const
    {
        const std::string logFile = dir / "child.log";
        fs::remove(logFile);
        const pid_t child = ::fork();
        if (child == 0)
        {
            std::ofstream out(logFile); // opened while still root
            if (::geteuid() == 0 &&
                (::setgroups(0, nullptr) != 0 || ::setresgid(OrdinaryUser, OrdinaryUser, OrdinaryUser) != 0 ||
                 ::setresuid(OrdinaryUser, OrdinaryUser, OrdinaryUser) != 0))
                ::_exit(100);
            int state = 101;
            {
                TestSupport::LogCapture capture;
                try
                {
                    state = static_cast<int>(ExtractZip(Archive(), Destination()));
                }
                catch (const std::exception& e)
                {
                    out << "exception: " << e.what() << "\n";
                }
                out << capture.All();
            }
            out.close();
            ::_exit(state);
        }
        Outcome outcome;
        int status = 0;
        if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status))
            outcome.state = WEXITSTATUS(status);
        outcome.log = ReadFile(logFile);
        return outcome;
    }

private:
    bool _forOrdinaryUser;
    TestSupport::TempDir dir;
};

// A file hidden as the data of a folder entry "d/": the central directory
// lists that folder and one file, and agrees with both local headers; the
// hidden entry is in no listing. The archive library's extraction would read
// it as the entry after the folder.
enum class Carrier
{
    StoredFolder,   ///< the folder's stored bytes are the hidden entry
    DeflatedFolder, ///< the same after the empty deflate stream 03 00
};

enum class Path
{
    Directory,    ///< the directory agrees with the local headers: it is read once
    LocalHeaders, ///< an entry after the folder left out of the directory: the local headers are walked
};

struct HiddenCase
{
    const char* name;
    ZipBuilder hidden;
    std::function<void(const ExtractionSandbox&)> plant; ///< what the destination holds beforehand
    Carrier carrier;
    Path path;
};

void PrintTo(const HiddenCase& c, std::ostream* os)
{
    *os << c.name << (c.carrier == Carrier::StoredFolder ? ", stored folder" : ", deflated folder")
        << (c.path == Path::Directory ? ", directory read once" : ", local headers walked");
}

std::vector<HiddenCase> HiddenCases()
{
    const HiddenCase hidden[] = {
        {"a file listed nowhere", ZipBuilder().File("unlisted.txt", "hidden"), {}, {}, {}},
        {"a name holding a newline", ZipBuilder().File("line\nbreak.txt", "hidden"), {}, {}, {}},
        {"a link to outside on its way",
         ZipBuilder().File("linked/escaped.txt", "hidden"),
         [](const ExtractionSandbox& s) {
             fs::create_symlink(s.Outside(), s.Destination() + "/linked");
             s.Own(s.Destination() + "/linked");
         },
         {},
         {}},
        {"a link to a file outside where it goes",
         ZipBuilder().File("victim.txt", "hidden"),
         [](const ExtractionSandbox& s) {
             std::ofstream(s.Outside() + "/victim.txt") << "theirs";
             s.Own(s.Outside() + "/victim.txt");
             fs::create_symlink(s.Outside() + "/victim.txt", s.Destination() + "/victim.txt");
             s.Own(s.Destination() + "/victim.txt");
         },
         {},
         {}},
    };
    std::vector<HiddenCase> cases;
    for (const Carrier carrier : {Carrier::StoredFolder, Carrier::DeflatedFolder})
        for (const Path path : {Path::Directory, Path::LocalHeaders})
            for (HiddenCase c : hidden)
            {
                c.carrier = carrier;
                c.path = path;
                cases.push_back(c);
            }
    return cases;
}

class HiddenInAFolderTest : public ::testing::TestWithParam<HiddenCase>
{
protected:
    ExtractionSandbox sandbox;
};

TEST_P(HiddenInAFolderTest, IsRefusedAndNothingIsWritten)
{
    const HiddenCase& c = GetParam();
    ZipBuilder zip;
    zip.File("listed.txt", "listed").FolderCarrying("d", c.hidden.LocalEntries(), c.carrier == Carrier::DeflatedFolder);
    if (c.path == Path::LocalHeaders)
        zip.File("tail.txt", "tail").UnlistLast();
    sandbox.Write(zip);
    if (c.plant)
        c.plant(sandbox);
    const auto outsideBefore = Tree(sandbox.Outside());
    const auto destinationBefore = Tree(sandbox.Destination());

    const ExtractionSandbox::Outcome outcome = sandbox.ExtractAsOrdinaryUser();

    EXPECT_EQ(outcome.state, static_cast<int>(ProductState::Error)) << outcome.log;
    EXPECT_NE(outcome.log.find("Refusing to extract \"d/\" from " + sandbox.Archive() +
                               ": it is a folder entry that carries data"),
              std::string::npos)
        << outcome.log;
    EXPECT_EQ(Tree(sandbox.Outside()), outsideBefore);
    // Refused before anything was written: not even the listed file.
    EXPECT_EQ(Tree(sandbox.Destination()), destinationBefore);
}

INSTANTIATE_TEST_SUITE_P(Archives, HiddenInAFolderTest, ::testing::ValuesIn(HiddenCases()));

// A folder entry that stores only what the library skips is an ordinary
// folder, stored or deflated, on both paths, and with its sizes after its
// data (as archives written to a stream have them).
TEST(FolderEntries, ThatHoldNoDataAreExtracted)
{
    for (const bool deflated : {false, true})
        for (const int how : {0, 1, 2})
        {
            const char* const path[] = {", read once", ", walked", ", sizes after the data"};
            SCOPED_TRACE(std::string(deflated ? "deflated" : "stored") + path[how]);
            ExtractionSandbox sandbox;
            ZipBuilder zip;
            zip.FolderCarrying("d", "", deflated);
            if (how == 2)
                zip.SizesAfterLastData();
            zip.File("d/inside.txt", "inside");
            if (how == 1)
                zip.File("tail.txt", "tail").UnlistLast();
            sandbox.Write(zip);
            const ExtractionSandbox::Outcome outcome = sandbox.ExtractAsOrdinaryUser();
            EXPECT_EQ(outcome.state, static_cast<int>(ProductState::InstallComplete)) << outcome.log;
            EXPECT_EQ(ReadFile(sandbox.Destination() + "/d/inside.txt"), "inside");
        }
}

// With its sizes after its data, a folder's header says nothing of them:
// its descriptor, which the library reads right after the bytes it skips,
// must say that was all.
TEST(FolderEntries, WhoseDescriptorCountsMoreThanTheLibrarySkipsAreRefused)
{
    for (const bool deflated : {false, true})
    {
        SCOPED_TRACE(deflated ? "deflated" : "stored");
        ExtractionSandbox sandbox(false);
        TestSupport::LogCapture log;
        sandbox.Write(ZipBuilder()
                          .File("listed.txt", "listed")
                          .FolderCarrying("d", ZipBuilder().File("unlisted.txt", "hidden").LocalEntries(), deflated)
                          .SizesAfterLastData());
        EXPECT_EQ(ExtractZip(sandbox.Archive(), sandbox.Destination()), ProductState::Error);
        EXPECT_TRUE(log.Contains("Refusing to extract \"d/\" from " + sandbox.Archive() +
                                 ": it is a folder entry that carries data"))
            << log.All();
        EXPECT_TRUE(Tree(sandbox.Destination()).empty());
    }
}

// Listings that promise what the extraction would not write as listed: an
// entry whose local header another record already names, or one path
// under two spellings (the later would replace the earlier).
struct DamagedCase
{
    const char* name;
    ZipBuilder zip;
    const char* reason; ///< in the log after "is damaged: "
};

void PrintTo(const DamagedCase& c, std::ostream* os)
{
    *os << c.name;
}

class DamagedListingTest : public ::testing::TestWithParam<DamagedCase>
{
protected:
    ExtractionSandbox sandbox{false};
    TestSupport::LogCapture log;
};

TEST_P(DamagedListingTest, IsRefusedBeforeAnythingIsWritten)
{
    const DamagedCase& c = GetParam();
    sandbox.Write(c.zip);
    EXPECT_EQ(ExtractZip(sandbox.Archive(), sandbox.Destination()), ProductState::Error);
    EXPECT_TRUE(log.Contains("\"" + sandbox.Archive() + "\" is damaged: " + c.reason)) << log.All();
    EXPECT_TRUE(Tree(sandbox.Destination()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Archives, DamagedListingTest,
    ::testing::Values(
        DamagedCase{"two directory records for one local header",
                    ZipBuilder().File("a.txt", "a").ListLastAgainAs("b.txt").File("c.txt", "c"),
                    "its directory lists \"b.txt\", which is not among the entries extracted"},
        DamagedCase{"a name and the same after \"./\"", ZipBuilder().File("a.txt", "first").File("./a.txt", "second"),
                    "its entries \"a.txt\" and \"./a.txt\" name one path"},
        DamagedCase{"a name and the same with \"/\" twice and \"/./\"",
                    ZipBuilder().Folder("bin").File("bin/tool", "first").File("bin//./tool", "second"),
                    "its entries \"bin/tool\" and \"bin//./tool\" name one path"},
        DamagedCase{"two spellings, the local headers walked",
                    ZipBuilder().File("a.txt", "first").File("./a.txt", "second").File("tail", "t").UnlistLast(),
                    "its entries \"a.txt\" and \"./a.txt\" name one path"},
        DamagedCase{"one name twice, the local headers walked",
                    ZipBuilder().File("a.txt", "first").File("a.txt", "second").File("tail", "t").UnlistLast(),
                    "its entries \"a.txt\" and \"a.txt\" name one path"}));

TEST(Spellings, OfPathsOfTheirOwnAreExtracted)
{
    ExtractionSandbox sandbox(false);
    TestSupport::LogCapture log;
    sandbox.Write(ZipBuilder().File("./b/a.txt", "a").File("a.txt", "top").File("a.txt.", "dot"));
    EXPECT_EQ(ExtractZip(sandbox.Archive(), sandbox.Destination()), ProductState::InstallComplete) << log.All();
    EXPECT_EQ(Tree(sandbox.Destination()),
              (std::map<std::string, std::string>{{"b/a.txt", "a"}, {"a.txt", "top"}, {"a.txt.", "dot"}}));
}

// The extraction checks each entry as the library meets it, whatever the
// checks before it concluded: an entry they did not meet, or a link put on
// the way since, stops it before that entry is written.
class CheckedDecompressTest : public ::testing::Test
{
protected:
    // Extracts the archive with `checked` as what the checks met; whether
    // it was refused.
    bool Refused(const ZipCheckedEntries& checked)
    {
        const ArchiveFile file(sandbox.Archive());
        ArchiveInputStream in(file);
        ZipCheckedDecompress decompress(in, sandbox.Destination(), sandbox.Archive(), checked);
        try
        {
            decompress.decompressAllFiles();
        }
        catch (const ZipEntryRefused&)
        {
            return true;
        }
        return false;
    }

    ExtractionSandbox sandbox{false};
    TestSupport::LogCapture log;
};

TEST_F(CheckedDecompressTest, AnEntryTheChecksDidNotMeetIsNotWritten)
{
    sandbox.Write(ZipBuilder().File("first.txt", "1").File("second.txt", "2"));
    ZipCheckedEntries firstOnly;
    firstOnly.Add(0, 0);
    firstOnly.Seal();
    EXPECT_TRUE(Refused(firstOnly));
    EXPECT_EQ(Tree(sandbox.Destination()), (std::map<std::string, std::string>{{"first.txt", "1"}}));
    EXPECT_TRUE(log.Contains("Refusing to extract \"second.txt\" from " + sandbox.Archive() +
                             ": it is not among the entries checked before extraction"))
        << log.All();
}

TEST_F(CheckedDecompressTest, ALinkPutOnTheWayAfterTheChecksIsNotFollowed)
{
    // Both entries were checked; a link now stands where their folder goes.
    const std::string archive = sandbox.Archive();
    sandbox.Write(ZipBuilder().File("sub/file.txt", "x").File("victim.txt", "x"));
    ZipCheckedEntries both;
    both.Add(0, 0);
    both.Add(30 + 12 + 1, 0);
    both.Seal();
    fs::create_symlink(sandbox.Outside(), sandbox.Destination() + "/sub");
    std::ofstream(sandbox.Outside() + "/victim.txt") << "theirs";
    EXPECT_TRUE(Refused(both));
    EXPECT_EQ(Tree(sandbox.Outside()), (std::map<std::string, std::string>{{"victim.txt", "theirs"}}));
    EXPECT_TRUE(log.Contains("Refusing to extract \"sub/file.txt\" from " + archive + ": it would be written outside"))
        << log.All();

    // A link where the file itself goes is refused too.
    fs::remove(sandbox.Destination() + "/sub");
    fs::create_symlink(sandbox.Outside() + "/victim.txt", sandbox.Destination() + "/victim.txt");
    EXPECT_TRUE(Refused(both));
    EXPECT_EQ(ReadFile(sandbox.Outside() + "/victim.txt"), "theirs");
}

} // namespace
