#include "platform/Process.h"
#include "platform/SystemCommands.h"
#include "tests/support/HelperFixture.h"
#include "tests/support/NestedFolders.h"
#include "tests/support/PackageBuilder.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = boost::filesystem;
using namespace Tolmera::Platform;
using TestSupport::ReadFile;

namespace
{

class StandInToolsTest : public TestSupport::SandboxTest
{
protected:
    // Writes content as `file` under sandbox/<name>.content and tars that folder into
    // sandbox/<name>, returning the archive's path. For example, Archive("image.dmg",
    // "Product.pkg", ...) packs image.dmg.content/Product.pkg into image.dmg. EXPECT_TRUE is used
    // rather than ASSERT_TRUE because gtest's ASSERT macros only work in functions returning void.
    std::string Archive(const std::string& name, const std::string& file, const std::string& content)
    {
        const std::string folder = sandbox / (name + ".content");
        sandbox.Dir().Write(name + ".content/" + file, content);
        const std::string archive = sandbox / name;
        EXPECT_TRUE(TestSupport::MakeTar(folder, archive));
        return archive;
    }
};

} // namespace

// Every tool path and the mount-point base derive from the sandbox's folders, which is what lets
// the tests below run the tools in isolation.
TEST_F(StandInToolsTest, PathsComeFromTheResourcesAndTheVolumesFolder)
{
    EXPECT_EQ(DiskImageTool(), TestSupport::PlatformSandbox::ResourcesDir() + "/bin/hdiutil");
    EXPECT_EQ(PackageInstallerTool(), TestSupport::PlatformSandbox::ResourcesDir() + "/bin/installer");
    EXPECT_EQ(OpenerTool(), TestSupport::PlatformSandbox::ResourcesDir() + "/bin/open");
    EXPECT_EQ(UnmountTool(), TestSupport::PlatformSandbox::ResourcesDir() + "/bin/umount");
    EXPECT_EQ(MountPointBase(), sandbox.VolumesDir() + "/updatemanager");
}

TEST_F(StandInToolsTest, AttachUnpacksAndUnmountRemovesOnlyAttachedFolders)
{
    const std::string image = Archive("image.dmg", "Product.pkg", "package bytes");
    const std::string mountPoint = MountPointBase();
    ASSERT_EQ(RunProgram({DiskImageTool(), "attach", image, "-mountpoint", mountPoint}, true), 0);
    EXPECT_EQ(ReadFile(mountPoint + "/Product.pkg"), "package bytes");
    // Attaching onto an existing folder fails.
    EXPECT_NE(RunProgram({DiskImageTool(), "attach", image, "-mountpoint", mountPoint}, true), 0);

    // A folder made by hand carries no mark, so unmount must refuse it and leave it in place.
    const std::string plain = sandbox / "plain";
    fs::create_directories(plain);
    EXPECT_NE(RunProgram({UnmountTool(), "-f", plain}, true), 0);
    EXPECT_TRUE(fs::exists(plain));

    // The folder that attach made is accepted and removed whole.
    EXPECT_EQ(RunProgram({UnmountTool(), "-f", mountPoint}, true), 0);
    EXPECT_FALSE(fs::exists(mountPoint));

    // A file that is no tar archive makes attach fail, and no half-made mount point is left
    // behind.
    const std::string notAnImage = sandbox.Dir().Write("text.dmg", "not an archive");
    EXPECT_NE(RunProgram({DiskImageTool(), "attach", notAnImage, "-mountpoint", mountPoint}, true), 0);
    EXPECT_FALSE(fs::exists(mountPoint));
}

TEST_F(StandInToolsTest, MarksThatAreNotRegularFilesOfOursAreNeitherWrittenNorTrusted)
{
    // A mark planted as a link to a file of ours, or as a named pipe: the
    // attach fails without writing through it or waiting on it, and a
    // folder beside such a mark is never taken for an attached one.
    const std::string image = Archive("image.dmg", "Product.pkg", "package bytes");
    const std::string mountPoint = MountPointBase();
    // The link mark points at this file; reading it back unchanged proves that nothing was written
    // through the link.
    const std::string ours = sandbox.Dir().Write("ours-alone", "secret\n");
    // A second mount point, so that each kind of planted mark gets an attach of its own.
    const std::string fifo = mountPoint + "-1.attached";
    ASSERT_EQ(::symlink(ours.c_str(), (mountPoint + ".attached").c_str()), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_NE(RunProgram({DiskImageTool(), "attach", image, "-mountpoint", mountPoint}, true), 0);
    EXPECT_NE(RunProgram({DiskImageTool(), "attach", image, "-mountpoint", mountPoint + "-1"}, true), 0);
    EXPECT_EQ(ReadFile(ours), "secret\n");
    EXPECT_FALSE(fs::exists(mountPoint));
    EXPECT_FALSE(fs::exists(mountPoint + "-1"));

    // A real folder now sits beside the link mark; neither unmount nor detach may treat it as
    // attached, and it must survive both.
    fs::create_directories(mountPoint);
    EXPECT_NE(RunProgram({UnmountTool(), "-f", mountPoint}, true), 0);
    EXPECT_NE(RunProgram({DiskImageTool(), "detach", mountPoint}, true), 0);
    EXPECT_TRUE(fs::is_directory(mountPoint));
}

namespace
{

// The tools as an ordinary user runs them (the updater does): as root,
// the modes of what an image holds would hinder nothing.
constexpr uid_t OrdinaryUser = 4242;

// One tool to test, with the verb or flag that goes before the mount point.
struct DetachCase
{
    const char* name;
    std::string (*tool)(); // found when the test runs, in the sandbox's resources
    const char* verb;      // the mount point follows
};

// gtest prints the parameter with this in failure messages, showing only the case name.
void PrintTo(const DetachCase& c, std::ostream* os)
{
    *os << c.name;
}

class StandInDetachTest : public StandInToolsTest, public ::testing::WithParamInterface<DetachCase>
{
protected:
    // Prefixes argv with setpriv, which sets the real and effective uid and gid to OrdinaryUser
    // and drops supplementary groups. It returns RunProgram's result and needs root, which the
    // test checks first.
    int RunAsUser(const std::vector<std::string>& argv)
    {
        const std::string user = std::to_string(OrdinaryUser);
        std::vector<std::string> wrapped = {"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups"};
        wrapped.insert(wrapped.end(), argv.begin(), argv.end());
        return RunProgram(wrapped, true);
    }
};

} // namespace

TEST_P(StandInDetachTest, ImageWithFoldersItsOwnerMayNotWriteIsRemovedWholeAndNothingElse)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the tools as an ordinary user";
    if (::access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs /usr/bin/setpriv (util-linux) to run the tools as an ordinary user";
    // Home and what lies in it belong to the ordinary user, so that user may create the mount
    // point there; `outside` is then made 0555.
    const std::string home = sandbox / "home";
    fs::create_directories(home + "/outside");
    sandbox.Dir().Write("home/outside/kept", "kept");
    for (const std::string& path : {home, home + "/outside", home + "/outside/kept"})
        ASSERT_EQ(::chown(path.c_str(), OrdinaryUser, OrdinaryUser), 0);
    ::chmod((home + "/outside").c_str(), 0555);

    // Read-only (0555), not to be entered (0000), write-only (0300), one
    // inside the other, and links out of the image.
    const std::string content = sandbox / "image.content";
    sandbox.Dir().Write("image.content/Setup.pkg", "package bytes");
    sandbox.Dir().Write("image.content/Docs/ReadMe.txt", "read me");
    sandbox.Dir().Write("image.content/Docs/Locked/Inner/file", "x");
    sandbox.Dir().Write("image.content/WriteOnly/file", "x");
    // These links lead out of the image into home; removal must delete the links themselves and
    // not what they lead to.
    fs::create_symlink(home + "/outside", content + "/Docs/Outside");
    fs::create_symlink(home + "/outside/kept", content + "/Kept");
    ::chmod((content + "/Docs/Locked/Inner").c_str(), 0555);
    ::chmod((content + "/Docs/Locked").c_str(), 0);
    ::chmod((content + "/Docs").c_str(), 0555);
    ::chmod((content + "/WriteOnly").c_str(), 0300);
    const std::string image = sandbox / "image.dmg";
    ASSERT_TRUE(TestSupport::MakeTar(content, image));

    const std::string mountPoint = home + "/updatemanager";
    // Attach runs as the ordinary user, while the read-back runs as the test's root.
    ASSERT_EQ(RunAsUser({DiskImageTool(), "attach", image, "-mountpoint", mountPoint}), 0);
    ASSERT_EQ(ReadFile(mountPoint + "/Docs/ReadMe.txt"), "read me");
    // Succeeds only if the tool can empty folders whose modes deny their owner writing or
    // entering.
    EXPECT_EQ(RunAsUser({GetParam().tool(), GetParam().verb, mountPoint}), 0);
    // symlink_status makes a link left at the mount point count as existing, even a dangling one.
    EXPECT_FALSE(fs::exists(fs::symlink_status(mountPoint)));
    EXPECT_FALSE(fs::exists(mountPoint + ".attached"));
    // The kept file and the unchanged 0555 mode of `outside` show that nothing beyond the links
    // was removed or re-moded.
    EXPECT_EQ(ReadFile(home + "/outside/kept"), "kept");
    struct stat st = {};
    ASSERT_EQ(::stat((home + "/outside").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0555u);
}

TEST_P(StandInDetachTest, ImageNestedThreeHundredLevelsDeepIsDetachedWhole)
{
    // Deeper than any bound of a removal that holds a descriptor per level.
    const std::string content = sandbox / "deep.content";
    sandbox.Dir().Write("deep.content/Setup.pkg", "package bytes");
    // Each detach tool must handle this depth without a per-level descriptor bound, as the comment
    // above states.
    ASSERT_TRUE(TestSupport::MakeNestedFolders(content, 300));
    const std::string image = sandbox / "deep.dmg";
    ASSERT_TRUE(TestSupport::MakeTar(content, image));

    const std::string mountPoint = MountPointBase();
    ASSERT_EQ(RunProgram({DiskImageTool(), "attach", image, "-mountpoint", mountPoint}, true), 0);
    // Confirms the tar round trip kept all 300 levels before detach is tried.
    ASSERT_EQ(TestSupport::NestedDepth(mountPoint), 300u);
    EXPECT_EQ(RunProgram({GetParam().tool(), GetParam().verb, mountPoint}, true), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(mountPoint)));
    EXPECT_FALSE(fs::exists(mountPoint + ".attached"));
}

INSTANTIATE_TEST_SUITE_P(Tools, StandInDetachTest,
                         ::testing::Values(DetachCase{"unmount", UnmountTool, "-f"},
                                           DetachCase{"disk-image tool", DiskImageTool, "detach"}),
                         [](const ::testing::TestParamInfo<DetachCase>& info) {
                             // The names go by index, so the order of Values must stay Unmount,
                             // then detach; the case names hold spaces, which gtest does not allow
                             // in test names.
                             return info.index == 0 ? std::string("Unmount") : std::string("DiskImageToolDetach");
                         });

TEST_F(StandInToolsTest, PackageInstallerWritesUnderTheRedirectedRoot)
{
    // The package tree places the tool under opt/product/bin; installing to target "/" must land
    // it under InstallRoot instead.
    sandbox.Dir().Write("pkg/opt/product/bin/tool", "tool v2");
    const std::string package = sandbox / "Product.pkg";
    ASSERT_TRUE(TestSupport::MakePackage(sandbox / "pkg", package));
    ASSERT_EQ(RunProgram({PackageInstallerTool(), "-verboseR", "-target", "/", "-pkg", package}, true), 0);
    EXPECT_EQ(ReadFile(sandbox.InstallRoot() + "/opt/product/bin/tool"), "tool v2");
    EXPECT_FALSE(fs::exists(sandbox.InstallRoot() + "/" + PackageMarkerName())); // the marker is not installed
    // A package path that does not exist must fail.
    EXPECT_NE(RunProgram({PackageInstallerTool(), "-target", "/", "-pkg", sandbox / "missing.pkg"}, true), 0);
}

TEST_F(StandInToolsTest, PackageInstallerRefusesWhatIsNoPackage)
{
    // A disk image (a plain tar archive), a tar archive holding the marker
    // but not as its first member, and a file that is no archive at all.
    sandbox.Dir().Write("late/aaa/file", "x");
    // tar stores members in argument order, so aaa comes first and the marker second, not first.
    sandbox.Dir().Write("late/" + PackageMarkerName(), "1\n");
    ASSERT_EQ(
        RunProgram({"/bin/tar", "-cf", sandbox / "late.pkg", "-C", sandbox / "late", "aaa", PackageMarkerName()}, true),
        0);
    const std::string refused[] = {
        Archive("image.dmg", "opt/product/bin/tool", "from an image"),
        sandbox / "late.pkg",
        sandbox.Dir().Write("text.pkg", std::string(1024, 'x')),
    };
    for (const auto& file : refused)
    {
        // Each refused file must give exit status exactly 1 and leave InstallRoot empty.
        EXPECT_EQ(RunProgram({PackageInstallerTool(), "-verboseR", "-target", "/", "-pkg", file}, true), 1) << file;
        EXPECT_TRUE(fs::is_empty(sandbox.InstallRoot())) << file;
    }
}

TEST_F(StandInToolsTest, OpenerRunsExecutablesAndWaits)
{
    const std::string marker = sandbox / "opened";
    // Because -W waits, the marker exists by the time RunProgram returns.
    const std::string app = TestSupport::WriteScript(sandbox.Dir(), "app.sh", "echo yes > '" + marker + "'");
    ASSERT_EQ(RunProgram({OpenerTool(), "-W", app}, true), 0);
    EXPECT_EQ(ReadFile(marker), "yes\n");
    const std::string document = sandbox.Dir().Write("notes.txt", "text");
    // A non-executable document gives 1 rather than being opened.
    EXPECT_EQ(RunProgram({OpenerTool(), "-W", document}, true), 1);
}

// A started daemon must not hold its starter's descriptors: a script that
// reads the updater's output to its end, or a held lock, would wait for the
// daemon's whole life.
TEST(ProcessTest, DetachedProgramKeepsNoInheritedDescriptor)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0); // deliberately without close-on-exec
    // The write end is closed only after the start, so the detached program could inherit it;
    // closing it earlier would make the check pass trivially.
    const int pid = StartDetached({"/bin/sleep", "30"});
    ::close(fds[1]);
    ASSERT_GT(pid, 0);
    pollfd p{fds[0], POLLIN, 0};
    // If the detached program held the write end, poll would time out after 2000 ms, or the read
    // would not return 0.
    const int ready = ::poll(&p, 1, 2000);
    char c = 0;
    // End of file needs both poll reporting ready and read returning 0; the sleep is killed
    // afterwards so it does not outlive the test.
    const bool eof = ready == 1 && ::read(fds[0], &c, 1) == 0;
    ::kill(pid, SIGKILL);
    ::close(fds[0]);
    EXPECT_TRUE(eof) << "the detached program kept the pipe's write end open";
}
