/*
 * Table-driven tests for the string helpers that trim, split and inspect paths, and for the
 * special folders chosen by a kind number and HOME. It also checks how this test binary finds its
 * own location, and how the resources locator derives a product name and reports an undefined
 * resources folder. Each table row pairs an input with the exact string expected, and every
 * failure prints the input so the failing row can be identified. ScopedEnv changes HOME only for
 * the test that creates it.
 */
#include "basictools/Paths.h"
#include "basictools/Resources.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScopedEnv.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace Tolmera;

namespace
{

// One table row: the string passed in and the exact string expected back.
struct PathCase
{
    std::string input;
    std::string expected;
};

TEST(Paths, RemoveTrailingSeparators)
{
    // A backslash counts as a separator as well as a slash, and a whole run of them is removed. A
    // lone root "/" therefore reduces to empty.
    for (const PathCase& c : std::vector<PathCase>{
             {"/a/b//", "/a/b"}, {"/a/b\\", "/a/b"}, {"/", ""}, {"", ""}, {"a", "a"}, {"/a/\\/", "/a"}})
        EXPECT_EQ(RemoveTrailingSeparators(c.input), c.expected) << c.input;
}

TEST(Paths, GetParentFolder)
{
    // Trailing separators are dropped before the last component is. A top-level entry such as
    // "/Users", or a bare name, has an empty parent.
    for (const PathCase& c :
         std::vector<PathCase>{{"/Users/x/", "/Users"}, {"/Users", ""}, {"temp", ""}, {"/a/b/c", "/a/b"}, {"", ""}})
        EXPECT_EQ(GetParentFolder(c.input), c.expected) << c.input;
}

TEST(Paths, GetFileName)
{
    // A path that ends in a separator has no file name.
    for (const PathCase& c : std::vector<PathCase>{{"/a/b.c", "b.c"}, {"b.c", "b.c"}, {"/a/", ""}, {"", ""}})
        EXPECT_EQ(GetFileName(c.input), c.expected) << c.input;
}

TEST(Paths, RemoveExtension)
{
    // Only the final component is searched for a dot. "/a.b/c" keeps its dot because it sits in a
    // folder name, while ".hidden" loses everything from its dot, leaving "/a/".
    for (const PathCase& c : std::vector<PathCase>{
             {"/a/b.c.d", "/a/b.c"}, {"/a.b/c", "/a.b/c"}, {"c.d", "c"}, {"/a/.hidden", "/a/"}, {"noext", "noext"}})
        EXPECT_EQ(RemoveExtension(c.input), c.expected) << c.input;
    EXPECT_EQ(GetPathSeparator(), "/");
}

TEST(Paths, FileNameExtension)
{
    // Unlike RemoveExtension, this takes everything from the last dot of the whole string, so
    // "dir.v2/setup" yields ".v2/setup". Case is kept, "." and ".." give empty, and "trailing."
    // gives ".".
    for (const PathCase& c : std::vector<PathCase>{{"Installer.dmg", ".dmg"},
                                                   {"archive.tar.zip", ".zip"},
                                                   {"Product.PKG", ".PKG"},
                                                   {".profile", ".profile"},
                                                   {"trailing.", "."},
                                                   {"noext", ""},
                                                   {"", ""},
                                                   {".", ""},
                                                   {"..", ""},
                                                   {"dir.v2/setup", ".v2/setup"}})
        EXPECT_EQ(FileNameExtension(c.input), c.expected) << c.input;
}

TEST(Paths, StripEnclosingQuotes)
{
    // Each end loses at most one quote, and each end is checked on its own. An unmatched leading
    // or trailing quote is still stripped, inner quotes stay, and a single quote character yields
    // empty.
    for (const PathCase& c : std::vector<PathCase>{{"\"/opt/My App/run\"", "/opt/My App/run"},
                                                   {"/opt/run", "/opt/run"},
                                                   {"\"/opt/run", "/opt/run"},
                                                   {"/opt/run\"", "/opt/run"},
                                                   {"\"/opt/run\"\"", "/opt/run\""},
                                                   {"\"/opt/\"a\"/run\"", "/opt/\"a\"/run"},
                                                   {"\"\"", ""},
                                                   {"\"", ""},
                                                   {"", ""}})
        EXPECT_EQ(StripEnclosingQuotes(c.input), c.expected) << c.input;
}

TEST(SpecialFolders, KindsTable)
{
    // Kinds 0 to 6 map to these folders. Kinds 1 and 2 give empty strings yet still return true,
    // and each result replaces whatever out held.
    const TestSupport::ScopedEnv home("HOME", "/Users/x");
    const std::vector<std::string> expected = {"/Library/",           "",          "", "/Users/x/Desktop/",
                                               "/Users/x/Downloads/", "/Users/x/", "/"};
    for (unsigned kind = 0; kind < expected.size(); ++kind)
    {
        std::string out = "previous";
        EXPECT_TRUE(GetSpecialFolder(kind, out));
        EXPECT_EQ(out, expected[kind]) << kind;
    }
    std::string out = "untouched";
    // Kind 7 is out of range: the call returns false and leaves out as it was.
    EXPECT_FALSE(GetSpecialFolder(7, out));
    EXPECT_EQ(out, "untouched");
}

TEST(SpecialFolders, UnsetHomeKeepsTilde)
{
    // With HOME unset, the home folder falls back to a literal "~/" rather than empty.
    const TestSupport::ScopedEnv home("HOME", nullptr);
    std::string out;
    EXPECT_TRUE(GetSpecialFolder(SpecialFolder::UserHome, out));
    EXPECT_EQ(out, "~/");
}

TEST(Paths, ExecutablePathIsThisTestExecutable)
{
    const std::string path = GetExecutablePath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path[0], '/');
    // These checks hold only while the binary is built under the name basictools_tests.
    EXPECT_EQ(GetFileName(path), "basictools_tests");
}

TEST(Paths, DyLibFullPathIsThisTestExecutable)
{
    const std::string path = GetDyLibFullPath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path[0], '/');
    EXPECT_EQ(GetFileName(path), "basictools_tests");
    // The path is absolute and contains no "/./" segment.
    EXPECT_EQ(path.find("/./"), std::string::npos);
}

TEST(ResourcesLocator, ProductNameRule)
{
    // The last component is taken and its last extension dropped. In these rows a name ending in "
    // 3" comes back ending in " 4", while " 2" is left alone.
    for (const PathCase& c : std::vector<PathCase>{{"/Applications/Merolune 3", "Merolune 4"},
                                                   {"/x/Merolune 3.app", "Merolune 4"},
                                                   {"/x/Merolune 2.app", "Merolune 2"},
                                                   {"/x/tool.v2.bin", "tool.v2"},
                                                   {"updater", "updater"}})
        EXPECT_EQ(Resources::ProductNameFromPath(c.input), c.expected) << c.input;
}

TEST(ResourcesLocator, FoldersAndEmptyResourcesFolderLogged)
{
    TestSupport::LogCapture capture;
    // Destroyed first so the locator is built inside the capture and works out its values from
    // this binary.
    CSingleton<Resources>::Destroy();
    Resources* r = CSingleton<Resources>::Instance();
    EXPECT_EQ(r->GetDataFolder(), "/Library");
    EXPECT_EQ(r->GetProductName(), "basictools_tests");
    // While no resources folder is set, each call logs the notice again, so two calls must give
    // two occurrences.
    EXPECT_EQ(r->GetResourcesFolder(), "");
    EXPECT_EQ(r->GetResourcesFolder(), "");
    const std::string all = capture.All();
    std::size_t count = 0;
    for (std::size_t pos = all.find("Resources Folder not yet defined"); pos != std::string::npos;
         pos = all.find("Resources Folder not yet defined", pos + 1))
        ++count;
    EXPECT_EQ(count, 2u);
    // Destroyed again so later tests start from a new locator.
    CSingleton<Resources>::Destroy();
}

} // namespace
