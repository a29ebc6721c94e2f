/*
 * Drives Installer::Install directly on each kind of download and checks the resulting
 * ProductState, the files written and the logged lines. Zips are extracted with set-id bits and
 * group or other write bits removed. A zip is refused when an entry leaves the destination or when
 * the destination is not the running user's alone. Disk images, built as tar archives, are mounted
 * on the first free name in the volumes folder, searched for a .pkg and unmounted; anything else
 * is handed to the opener. FakeTools replaces chosen tools. The root-only fixtures fork installs,
 * as root or as another uid, against folders another user planted.
 */
#include "updatemanager/src/transfer/Installer.h"

#include "basictools/CopyFile.h"
#include "basictools/UniqueFd.h"
#include "tests/support/HelperFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PackageBuilder.h"
#include "tests/support/ZipBuilder.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <grp.h>
#include <iterator>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = boost::filesystem;
using namespace Tolmera::UpdateManager;
using TestSupport::ReadFile;
using TestSupport::ZipBuilder;

namespace
{

// Returns the permission and set-id bits, following links. A path that cannot be stat'ed gives
// 0xffff, which no masked mode can equal, so a missing file always fails a mode check.
unsigned ModeOf(const std::string& path)
{
    struct stat st = {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xffff;
}

class InstallerKindsTest : public TestSupport::SandboxTest
{
protected:
    // Built already in InstallInProgress, with --quiet as its arguments, and returned by value so
    // each test owns its record.
    Installer Record(const std::string& path, bool silent = false)
    {
        Installer installer;
        installer.SetUrlAndPath("u", path);
        installer.SetSilent(silent);
        installer.SetArguments("--quiet");
        installer.SetState(ProductState::InstallInProgress);
        return installer;
    }

    // A stand-in disk image (a tar archive) holding the given files.
    std::string Image(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files)
    {
        // The content goes into a folder named after the image plus .content, which MakeTar then
        // packs into the image file.
        const std::string folder = sandbox / (name + ".content");
        fs::create_directories(folder);
        for (const auto& [file, content] : files)
        {
            const std::string path = sandbox.Dir().Write(name + ".content/" + file, content);
            // rfind from position 0 can only match at the start, so this tests whether the content
            // begins with #! and must be made executable.
            if (content.rfind("#!", 0) == 0)
                ::chmod(path.c_str(), 0755);
        }
        const std::string image = sandbox / name;
        // EXPECT rather than ASSERT, since an ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_TRUE(TestSupport::MakeTar(folder, image));
        return image;
    }

    // A resources folder like the build's, with some stand-in tools replaced.
    void FakeTools(const std::vector<std::pair<std::string, std::string>>& scripts)
    {
        // Links the helper, its plist and four tools to the build's resources, then replaces each
        // named tool with a script. The environment variable is set to the new folder, so later
        // installs in this process use it until the variable is set again.
        const std::string real = TestSupport::PlatformSandbox::ResourcesDir();
        const std::string fake = sandbox / "FakeResources";
        fs::create_directories(fake + "/bin");
        for (const char* name : {"com.Tolmera.InstallHelper", "InstallHelper-Info.plist"})
            fs::create_symlink(real + "/" + name, fake + "/" + name);
        for (const char* tool : {"hdiutil", "installer", "open", "umount"})
            fs::create_symlink(real + "/bin/" + tool, fake + "/bin/" + tool);
        for (const auto& [tool, body] : scripts)
        {
            // The link is removed first, so the script is written as a new file and not through
            // the link into the build's tool.
            fs::remove(fake + "/bin/" + tool);
            TestSupport::WriteScript(sandbox.Dir(), "FakeResources/bin/" + tool, body);
        }
        ::setenv("TOLMERA_RESOURCES_DIR", fake.c_str(), 1);
    }

    // Captures log lines for the whole test, which the checks search with Contains.
    TestSupport::LogCapture log;
};

} // namespace

TEST_F(InstallerKindsTest, MissingInstallerNeedsAnUpdate)
{
    Installer installer = Record(sandbox / "gone.zip");
    installer.Install();
    // A path with no file behind it ends in UpdateNeeded, not in Error.
    EXPECT_EQ(installer.GetState(), ProductState::UpdateNeeded);
    EXPECT_TRUE(log.Contains("\"" + (sandbox / "gone.zip") + "\" does not exist"));
}

TEST_F(InstallerKindsTest, ZipIsExtractedWithItsModes)
{
    const std::string archive = sandbox / "Product.zip";
    ASSERT_TRUE(ZipBuilder()
                    .Folder("Product")
                    .File("Product/bin/tool", "#!/bin/sh\necho tool\n", 0755)
                    .File("Product/readme.txt", "read me", 0644)
                    .File("Product/setuid", "x", 04755)
                    .File("Product/shared", "x", 0777)
                    .File("Product/setgid", "x", 02775)
                    .File("Product/sticky", "x", 01666)
                    .Write(archive));
    const std::string destination = sandbox / "Applications";
    Installer installer = Record(archive);
    installer.SetZipDestination(destination);
    installer.Install();
    EXPECT_EQ(installer.GetState(), ProductState::InstallComplete);
    EXPECT_EQ(ReadFile(destination + "/Product/readme.txt"), "read me");
    // Plain modes are kept as stored: 0755 for the tool and 0644 for the text.
    EXPECT_EQ(ModeOf(destination + "/Product/bin/tool"), 0755u);
    EXPECT_EQ(ModeOf(destination + "/Product/readme.txt"), 0644u);
    EXPECT_EQ(ModeOf(destination + "/Product/setuid"), 0755u); // never set-user-id
    // Nobody but the owner may change what is installed.
    EXPECT_EQ(ModeOf(destination + "/Product/shared"), 0755u);
    // Set-group-id goes with group write: 02775 becomes 0755.
    EXPECT_EQ(ModeOf(destination + "/Product/setgid"), 0755u);
    // The sticky bit is dropped and 01666 loses group and other write, which leaves 0644.
    EXPECT_EQ(ModeOf(destination + "/Product/sticky"), 0644u);
    // Extraction leaves the archive where it was.
    EXPECT_TRUE(fs::exists(archive));
    EXPECT_EQ(installer.GetProgress(), -1.0);
}

TEST_F(InstallerKindsTest, ZipWithoutDestinationGoesBesideTheArchive)
{
    const std::string archive = sandbox / "downloads/Product.zip";
    fs::create_directories(sandbox / "downloads");
    ASSERT_TRUE(ZipBuilder().File("file.txt", "content").Write(archive));
    Installer installer = Record(archive);
    installer.Install();
    EXPECT_EQ(installer.GetState(), ProductState::InstallComplete);
    // With no destination set, the entries land in the archive's own folder.
    EXPECT_EQ(ReadFile(sandbox / "downloads/file.txt"), "content");
}

TEST_F(InstallerKindsTest, ZipEntriesThatFailOrEscapeEndInError)
{
    const std::string outside = sandbox / "outside";
    fs::create_directories(outside);
    fs::create_directories(sandbox / "dest");
    // A link already in the destination that points outside it; an entry named through it must not
    // land outside.
    fs::create_symlink(outside, sandbox / "dest/linked");

    struct Case
    {
        const char* name;
        ZipBuilder zip;
    };
    // All cases share one archive path and one destination, and each must end in Error with the
    // outside folder still empty.
    const Case cases[] = {
        {"climbs", ZipBuilder().File("ok.txt", "ok").File("../outside/escaped.txt", "x")},
        {"absolute", ZipBuilder().File((sandbox / "outside/absolute.txt").c_str(), "x")},
        {"through an existing link", ZipBuilder().File("linked/through.txt", "x")},
        {"bad checksum", ZipBuilder().File("good.txt", "fine").File("bad.txt", "broken").CorruptLastChecksum()},
        // Names the system would read as others: nothing is written at all.
        {"NUL in a name", ZipBuilder().File(std::string("../outside/nul\0.txt", 20), "x")},
        {"line break in a name", ZipBuilder().File("first.txt", "x").File("line\nbreak.txt", "x")},
    };
    for (const auto& c : cases)
    {
        const std::string archive = sandbox / "Case.zip";
        ASSERT_TRUE(c.zip.Write(archive));
        Installer installer = Record(archive);
        installer.SetZipDestination(sandbox / "dest");
        installer.Install();
        EXPECT_EQ(installer.GetState(), ProductState::Error) << c.name;
        EXPECT_TRUE(fs::is_empty(outside)) << c.name;
    }
    // bad.txt, whose checksum was corrupted, is not left in the destination even partly written.
    EXPECT_FALSE(fs::exists(sandbox / "dest/bad.txt"));
    // first.txt comes before the name with a line break, yet it is absent, so names are checked
    // before any entry is written.
    EXPECT_FALSE(fs::exists(sandbox / "dest/first.txt"));
    EXPECT_TRUE(log.Contains("Failed to extract bad.txt"));
    EXPECT_TRUE(log.Contains(": its name holds a control byte"));
}

TEST_F(InstallerKindsTest, ZipIntoAFolderThatIsNotOursAloneIsRefused)
{
    // Handing a folder to another uid needs root, so the test is skipped otherwise.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to hand folders to another user";
    const uid_t other = 65534;
    struct Case
    {
        const char* name;
        std::function<void(const std::string& destination)> plant;
    };
    // Each case plants one thing another user could change under the extraction: a folder or file
    // of theirs, or a folder that the group or others may write.
    const Case cases[] = {
        {"folder of another user inside",
         [&](const std::string& d) {
             fs::create_directories(d + "/Product");
             ::chmod((d + "/Product").c_str(), 0777);
             ASSERT_EQ(::chown((d + "/Product").c_str(), other, other), 0);
         }},
        {"our folder that others may write",
         [](const std::string& d) {
             fs::create_directories(d + "/Product");
             ::chmod((d + "/Product").c_str(), 0757);
         }},
        {"our folder that the group may write",
         [](const std::string& d) {
             fs::create_directories(d + "/Product");
             ::chmod((d + "/Product").c_str(), 0775);
         }},
        {"a file of another user where a folder goes",
         [&](const std::string& d) {
             fs::create_directories(d);
             std::ofstream(d + "/Product") << "theirs";
             ASSERT_EQ(::chown((d + "/Product").c_str(), other, other), 0);
         }},
        {"destination of another user",
         [&](const std::string& d) {
             fs::create_directories(d);
             ASSERT_EQ(::chown(d.c_str(), other, other), 0);
         }},
        {"destination that others may write",
         [](const std::string& d) {
             fs::create_directories(d);
             ::chmod(d.c_str(), 0777);
         }},
    };
    // first.txt precedes the Product folder in the archive, so its absence shows that the
    // destination is judged before anything is written.
    const std::string archive = sandbox / "Product.zip";
    ASSERT_TRUE(ZipBuilder()
                    .File("first.txt", "written first")
                    .Folder("Product")
                    .File("Product/run", "#!/bin/sh\necho ours\n", 0755)
                    .Write(archive));
    int n = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case gets a new destination, so no case sees another case's plant.
        const std::string destination = sandbox / ("dest" + std::to_string(++n));
        c.plant(destination);
        Installer installer = Record(archive);
        installer.SetZipDestination(destination);
        installer.Install();
        EXPECT_EQ(installer.GetState(), ProductState::Error);
        EXPECT_FALSE(fs::exists(destination + "/first.txt")); // nothing written at all
        EXPECT_FALSE(fs::exists(destination + "/Product/run"));
        // The refusal names both the archive and the destination, followed by the reason.
        EXPECT_TRUE(log.Contains("Refusing to extract " + archive + " into \"" + destination + "\": "));
    }
}

TEST_F(InstallerKindsTest, ZipCreatesEveryFileAfresh)
{
    // A file already there, planted by another user and linked from
    // elsewhere: it is replaced, never written into.
    const std::string destination = sandbox / "dest";
    fs::create_directories(destination + "/Product");
    fs::create_directories(sandbox / "elsewhere");
    const std::string planted = destination + "/Product/run";
    std::ofstream(planted) << "theirs";
    ::chmod(planted.c_str(), 0666);
    // chown needs root. Without root the planted file is ours, but it is still shared through the
    // hard link.
    if (::geteuid() == 0)
    {
        ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
    }
    // The hard link shares the inode, so any write into the planted file would also show in
    // elsewhere/run.
    fs::create_hard_link(planted, sandbox / "elsewhere/run");

    const std::string archive = sandbox / "Product.zip";
    ASSERT_TRUE(ZipBuilder().File("Product/run", "#!/bin/sh\necho ours\n", 0755).Write(archive));
    Installer installer = Record(archive);
    installer.SetZipDestination(destination);
    installer.Install();
    EXPECT_EQ(installer.GetState(), ProductState::InstallComplete);
    EXPECT_EQ(ReadFile(planted), "#!/bin/sh\necho ours\n");
    // elsewhere/run still reads "theirs", so the entry replaced the name rather than writing into
    // the old inode.
    EXPECT_EQ(ReadFile(sandbox / "elsewhere/run"), "theirs");
    struct stat st = {};
    ASSERT_EQ(::stat(planted.c_str(), &st), 0);
    // The new file belongs to the running user even when the old one was the other user's, and its
    // single link shows it is a new inode.
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(InstallerKindsTest, ZipLinkEntriesWriteNothingOutside)
{
    const std::string archive = sandbox / "Links.zip";
    // A link entry pointing two levels up, followed by a regular file that must still be
    // extracted.
    ASSERT_TRUE(ZipBuilder().Link("escape", "../../outside-target").File("after.txt", "after").Write(archive));
    Installer installer = Record(archive);
    installer.SetZipDestination(sandbox / "dest");
    installer.Install();
    // The link entry is not created as a link, and nothing appears at its target outside the
    // sandbox.
    EXPECT_FALSE(fs::is_symlink(sandbox / "dest/escape"));
    EXPECT_FALSE(fs::exists(sandbox / "outside-target"));
    // Extraction goes on past the link entry.
    EXPECT_EQ(ReadFile(sandbox / "dest/after.txt"), "after");
}

TEST_F(InstallerKindsTest, DamagedZipIsAnError)
{
    const std::string archive = sandbox.Dir().Write("Broken.zip", "this is not an archive");
    Installer installer = Record(archive);
    installer.Install();
    EXPECT_EQ(installer.GetState(), ProductState::Error);
    EXPECT_TRUE(log.Contains("is not a zip archive"));

    // An empty archive is an archive.
    Installer empty = Record(sandbox.Dir().Write("Empty.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0')));
    empty.Install();
    EXPECT_EQ(empty.GetState(), ProductState::InstallComplete);
}

TEST_F(InstallerKindsTest, ConfirmFileExtensionDecidesTheKind)
{
    const std::string archive = sandbox / "download.bin";
    ASSERT_TRUE(ZipBuilder().File("inside.txt", "zip content").Write(archive));
    // The confirm file beside the download names .zip. That choice wins over the .bin extension of
    // the path.
    sandbox.Dir().Write("download.bin.confirm", "{\"size\": \"1\", \"extension\": \".zip\"}");
    Installer installer = Record(archive);
    installer.SetZipDestination(sandbox / "out");
    installer.Install();
    EXPECT_EQ(installer.GetState(), ProductState::InstallComplete);
    EXPECT_EQ(ReadFile(sandbox / "out/inside.txt"), "zip content");
}

TEST_F(InstallerKindsTest, OtherKindsAreOpenedForTheUser)
{
    // Capital letters do not match ".zip": the file is handed on as it is.
    const std::string marker = sandbox / "opened";
    // The executable script records $0, the path it was run as, in the marker, and the check
    // expects the archive's own path.
    const std::string app = TestSupport::WriteScript(sandbox.Dir(), "Setup.ZIP", "echo \"$0\" > '" + marker + "'");
    Installer installer = Record(app);
    installer.Install();
    EXPECT_EQ(installer.GetState(), ProductState::InstallComplete);
    EXPECT_EQ(ReadFile(marker), app + "\n");
}

TEST_F(InstallerKindsTest, OpenerThatFailsIsAnError)
{
    // The stand-in opener fails for a program that fails and for a file no
    // program opens.
    const std::string failing[] = {
        TestSupport::WriteScript(sandbox.Dir(), "Failing.app", "exit 3"),
        sandbox.Dir().Write("notes.txt", "text"),
    };
    for (const auto& path : failing)
    {
        // A new capture for each path, so a line logged for one path cannot satisfy the check for
        // the next.
        TestSupport::LogCapture capture;
        Installer installer = Record(path);
        installer.Install();
        EXPECT_EQ(installer.GetState(), ProductState::Error) << path;
        EXPECT_TRUE(capture.Contains("Error during install of " + path)) << capture.All();
    }
}

TEST_F(InstallerKindsTest, DiskImageIsMountedOnTheFirstFreeNameAndUnmounted)
{
    // The first two names are already taken by folders, so the image has to be mounted on
    // updatemanager-2.
    fs::create_directories(sandbox.VolumesDir() + "/updatemanager");
    fs::create_directories(sandbox.VolumesDir() + "/updatemanager-1");
    const std::string marker = sandbox / "opened";
    // Quotes, spaces and $1 in the image name check that such a name still installs from the right
    // place.
    const std::string image =
        Image("My \"Product\" $1.dmg",
              {{"ReadMe.txt", "text"}, {"Setup.pkg", "#!/bin/sh\necho \"$0\" > '" + marker + "'\n"}});
    Installer installer = Record(image);
    installer.Install();
    EXPECT_EQ(installer.GetState(), ProductState::InstallComplete);
    const std::string mountPoint = sandbox.VolumesDir() + "/updatemanager-2";
    // The package ran from the mount point, and the marker holds that path.
    EXPECT_EQ(ReadFile(marker), mountPoint + "/Setup.pkg\n");
    // The unmount removes both the mount point and its .attached mark.
    EXPECT_FALSE(fs::exists(mountPoint));
    EXPECT_FALSE(fs::exists(mountPoint + ".attached"));
    EXPECT_FALSE(log.Contains("Could not unmount")) << log.All();
}

TEST_F(InstallerKindsTest, DiskImageWithoutPackageIsAnErrorAndUnmounted)
{
    const std::string image =
        Image("NoPackage.dmg", {{"ReadMe.txt", "t"}, {"Setup.PKG", "x"}, {"Folder.pkg/inner", "x"}});
    Installer installer = Record(image);
    installer.Install();
    EXPECT_EQ(installer.GetState(), ProductState::Error);
    EXPECT_TRUE(log.Contains("Error during install of " + image));
    // The image is unmounted even though the install failed.
    EXPECT_FALSE(fs::exists(sandbox.VolumesDir() + "/updatemanager"));
}

TEST_F(InstallerKindsTest, ImageThatCannotBeMountedIsOpenedItself)
{
    // Executable, so that the stand-in opener can show that it was opened.
    const std::string marker = sandbox / "opened";
    // An executable that is not a tar archive, so the mount fails and the file itself goes to the
    // opener.
    const std::string image =
        TestSupport::WriteScript(sandbox.Dir(), "NotAnImage.dmg", "echo \"$0\" > '" + marker + "'");
    Installer installer = Record(image);
    installer.Install();
    EXPECT_EQ(installer.GetState(), ProductState::InstallComplete);
    EXPECT_TRUE(log.Contains("Failed to mount \"" + sandbox.VolumesDir() + "/updatemanager\" (returned "));
    EXPECT_EQ(ReadFile(marker), image + "\n");
}

TEST_F(InstallerKindsTest, MountToolSucceedingWithoutAMountPointIsAFailedMount)
{
    // A mount tool that exits 0 without mounting anything. Its exit code alone does not make the
    // mount succeed.
    FakeTools({{"hdiutil", "exit 0"}});
    const std::string image = Image("Product.dmg", {{"Setup.pkg", "x"}});
    Installer installer = Record(image);
    installer.Install();
    EXPECT_TRUE(log.Contains("Failed to mount \"" + sandbox.VolumesDir() + "/updatemanager\" (returned 0)"));
    // The image itself was opened instead, and no program opens it.
    EXPECT_EQ(installer.GetState(), ProductState::Error);
}

TEST_F(InstallerKindsTest, SilentInstallOfAnImageThatCannotBeMountedIsAnError)
{
    // A disk-image tool that fails, as on a full disk: the image itself goes
    // to the package installer, which takes packages only.
    FakeTools({{"hdiutil", "exit 1"}});
    // The image also carries a file under opt, and the empty install root shows that none of its
    // content was installed.
    const std::string image = Image("Product.dmg", {{"Setup.pkg", "x"}, {"opt/product/file", "from the image"}});
    Installer installer = Record(image, true);
    installer.Install();
    EXPECT_EQ(installer.GetState(), ProductState::Error);
    EXPECT_TRUE(log.Contains("Error during install of " + image));
    EXPECT_TRUE(fs::is_empty(sandbox.InstallRoot()));
}

TEST_F(InstallerKindsTest, PackageSearchPassesOverLinks)
{
    // A real package outside the image, and links to it on the image.
    sandbox.Dir().Write("pkg/opt/product/VERSION", "from outside\n");
    const std::string outside = sandbox / "outside.pkg";
    ASSERT_TRUE(TestSupport::MakePackage(sandbox / "pkg", outside));
    const std::string content = sandbox / "Linked.dmg.content";
    fs::create_directories(content + "/inner");
    // A link on the image to a package outside it.
    fs::create_symlink(outside, content + "/Setup.pkg");
    Tolmera::CopyFile(outside, content + "/inner/Inner.pkg");
    // The relative link resolves to a real copy inside the image, yet no package is installed
    // through it either.
    fs::create_symlink("inner/Inner.pkg", content + "/Relative.pkg");
    const std::string image = sandbox / "Linked.dmg";
    ASSERT_TRUE(TestSupport::MakeTar(content, image));

    Installer installer = Record(image, true);
    installer.Install();
    EXPECT_EQ(installer.GetState(), ProductState::Error);
    EXPECT_TRUE(log.Contains("Error during install of " + image));
    EXPECT_TRUE(fs::is_empty(sandbox.InstallRoot()));
    // The image was unmounted after the failed search.
    EXPECT_FALSE(fs::exists(sandbox.VolumesDir() + "/updatemanager"));
}

TEST_F(InstallerKindsTest, PackageSearchThatFailsIsAnError)
{
    // The disk-image tool leaves a plain file where the folder should be.
    FakeTools({{"hdiutil", "printf x > \"$4\""}});
    const std::string image = Image("Product.dmg", {{"Setup.pkg", "x"}});
    Installer installer = Record(image, true);
    installer.Install();
    const std::string mountPoint = sandbox.VolumesDir() + "/updatemanager";
    EXPECT_TRUE(
        log.Contains("Error when trying to find file with extension pkg in directory \"" + mountPoint + "\" : "))
        << log.All();
    EXPECT_TRUE(log.Contains("Error during install of " + image));
    EXPECT_EQ(installer.GetState(), ProductState::Error);
}

TEST_F(InstallerKindsTest, MountPointLeftByAKilledInstallIsDetachedAndReused)
{
    const std::string base = sandbox.VolumesDir() + "/updatemanager";
    const std::string attached = sandbox / "attached";
    const std::string opened = sandbox / "opened";
    const std::string image = Image("Product.dmg", {{"Setup.pkg", "#!/bin/sh\necho \"$0\" > '" + opened + "'\n"}});

    // An install killed while the disk-image tool runs, after it attached.
    FakeTools({{"hdiutil", "'" + TestSupport::PlatformSandbox::ResourcesDir() + "/bin/hdiutil' \"$@\" && touch '" +
                               attached + "' && sleep 30"}});
    // The install runs in a forked child with its own process group, so a single kill reaches the
    // child and every tool it started.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        ::setpgid(0, 0);
        Installer killed = Record(image);
        killed.Install();
        ::_exit(0);
    }
    ::setpgid(child, child);
    // Waits up to ten seconds, 1000 times 10 ms, for the tool to report the image attached.
    for (int i = 0; i < 1000 && !fs::exists(attached); ++i)
        ::usleep(10000);
    ::kill(-child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // What the killed install left: the image mounted on the base name, with its .attached mark.
    ASSERT_TRUE(fs::exists(attached));
    ASSERT_TRUE(fs::exists(base + "/Setup.pkg"));
    ASSERT_TRUE(fs::exists(base + ".attached"));

    // The next install detaches it and mounts on the same name.
    ::setenv("TOLMERA_RESOURCES_DIR", TestSupport::PlatformSandbox::ResourcesDir().c_str(), 1);
    Installer later = Record(image);
    later.Install();
    EXPECT_EQ(later.GetState(), ProductState::InstallComplete);
    EXPECT_EQ(ReadFile(opened), base + "/Setup.pkg\n");
    // The next install leaves nothing behind: no mount point, mark or lock file, and no second
    // name used.
    for (const std::string& left : {base, base + ".attached", base + ".lock", base + "-1"})
        EXPECT_FALSE(fs::exists(left)) << left;
}

TEST_F(InstallerKindsTest, MountPointOfARunningInstallIsNotTaken)
{
    // A name held by a running install is passed over even before its
    // image appears there; a folder nobody holds is left alone.
    const std::string base = sandbox.VolumesDir() + "/updatemanager";
    fs::create_directories(base + "-1");
    // This process holds the base name's lock, as a running install would.
    const Tolmera::UniqueFd held(::open((base + ".lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(held.Valid());
    // LOCK_NB makes the test fail at once if the lock is already taken, instead of waiting.
    ASSERT_EQ(::flock(held.Get(), LOCK_EX | LOCK_NB), 0);
    const std::string opened = sandbox / "opened";
    const std::string image = Image("Product.dmg", {{"Setup.pkg", "#!/bin/sh\necho \"$0\" > '" + opened + "'\n"}});
    Installer installer = Record(image);
    installer.Install();
    EXPECT_EQ(installer.GetState(), ProductState::InstallComplete);
    // The base name is locked and updatemanager-1 is a folder, so updatemanager-2 is used.
    EXPECT_EQ(ReadFile(opened), base + "-2/Setup.pkg\n");
    // Our lock file and the unheld folder are left as they were, and the name that was used leaves
    // no folder or lock file behind.
    EXPECT_TRUE(fs::exists(base + ".lock"));
    EXPECT_TRUE(fs::is_directory(base + "-1"));
    EXPECT_FALSE(fs::exists(base + "-1.lock"));
    EXPECT_FALSE(fs::exists(base + "-2"));
    EXPECT_FALSE(fs::exists(base + "-2.lock"));
}

TEST_F(InstallerKindsTest, NoFreeNameAmongTheFirstHundredHandsTheImageOn)
{
    // Folders that nobody holds on every name tried: the count ends, and
    // the image is handed on as one that cannot be mounted.
    const std::string base = sandbox.VolumesDir() + "/updatemanager";
    fs::create_directories(base);
    // Together with the base folder this makes 100 folders, one for each name tried.
    for (int n = 1; n < 100; ++n)
        fs::create_directories(base + "-" + std::to_string(n));
    const std::string opened = sandbox / "opened";
    // An opener that records its second argument, the path it is given, which the check expects to
    // be the image.
    FakeTools({{"open", "printf '%s\\n' \"$2\" > '" + opened + "'"}});
    const std::string image = Image("Product.dmg", {{"Setup.pkg", "x"}});
    // Info level, so the lines about mounting and handing the image on are logged.
    Logger().SetThreshold("install", LogLevel::Info);
    Installer installer = Record(image);
    installer.Install();
    EXPECT_EQ(installer.GetState(), ProductState::InstallComplete);
    EXPECT_EQ(ReadFile(opened), image + "\n");
    EXPECT_TRUE(
        log.Contains("No mount point is free in \"" + sandbox.VolumesDir() + "\": the first 100 names are all taken"))
        << log.All();
    EXPECT_TRUE(
        log.Contains("\"" + base + "\" has not been mounted. Opening the dmg so that the user can install anyway."));
    EXPECT_TRUE(log.Contains("Mounting installer."));
    // Nothing made, no lock file left.
    EXPECT_EQ(std::distance(fs::directory_iterator(sandbox.VolumesDir()), fs::directory_iterator()), 100);
}

TEST_F(InstallerKindsTest, PathThatNamesNoFileIsNotInstalled)
{
    // The download folder itself, "." and ".." in it: nothing beside them is
    // read, nothing is opened or extracted.
    const std::string folder = sandbox / "downloads";
    fs::create_directories(folder);
    for (const std::string& path : {folder, folder + "/.", folder + "/.."})
    {
        // Each path gets a confirm file naming .zip, which must not lead to extracting or opening
        // something that is no regular file.
        sandbox.Dir().Write(fs::path(path + ".confirm").lexically_relative(sandbox.Dir().Path()).string(),
                            "{\"extension\": \".zip\"}");
        TestSupport::LogCapture capture;
        Installer installer = Record(path);
        installer.Install();
        // Like a missing download, each path ends in UpdateNeeded.
        EXPECT_EQ(installer.GetState(), ProductState::UpdateNeeded) << path;
        EXPECT_TRUE(capture.Contains("\"" + path + "\" does not exist")) << capture.All();
    }
}

TEST_F(InstallerKindsTest, FailingSilentInstallIsAnError)
{
    // A package installer that fails makes the silent install end in Error, and the image is still
    // unmounted afterwards.
    FakeTools({{"installer", "exit 1"}});
    const std::string image = Image("Product.dmg", {{"Setup.pkg", "x"}});
    Installer installer = Record(image, true);
    installer.Install();
    EXPECT_EQ(installer.GetState(), ProductState::Error);
    EXPECT_TRUE(log.Contains("Error during install of " + image));
    EXPECT_FALSE(fs::exists(sandbox.VolumesDir() + "/updatemanager"));
}

TEST_F(InstallerKindsTest, FilesystemErrorEndsInErrorNotInProgress)
{
    // A name longer than any file system allows makes the existence check fail.
    Installer installer = Record(sandbox / (std::string(300, 'n') + ".dmg"));
    installer.Install();
    EXPECT_EQ(installer.GetState(), ProductState::Error);
    EXPECT_TRUE(log.Contains("Failed to run installer: "));
}

TEST_F(InstallerKindsTest, ExtractedFilesAndFoldersNeverGetGroupOrOtherWriteWhateverTheUmask)
{
    // With a umask of 0, created files and folders would keep group and other write unless the
    // extraction clears those bits itself.
    const mode_t previous = ::umask(0);
    const std::string archive = sandbox / "Product.zip";
    // PlainFile entries carry no mode, so the mode of the created file is whatever the extraction
    // defaults to.
    ASSERT_TRUE(ZipBuilder()
                    .PlainFile("Product/plain.txt", "no attributes")
                    .PlainFile("Product/deeper/inner/plain.txt", "no attributes")
                    .File("Product/kept", "x", 0640)
                    .Write(archive));
    const std::string destination = sandbox / "Applications";
    Installer installer = Record(archive);
    installer.SetZipDestination(destination);
    installer.Install();
    ::umask(previous);
    EXPECT_EQ(installer.GetState(), ProductState::InstallComplete);
    // Entries with no mode come out as 0644.
    EXPECT_EQ(ModeOf(destination + "/Product/plain.txt"), 0644u);
    EXPECT_EQ(ModeOf(destination + "/Product/deeper/inner/plain.txt"), 0644u);
    // A stored 0640 is kept as it is.
    EXPECT_EQ(ModeOf(destination + "/Product/kept"), 0640u);
    for (const std::string& folder : {destination, destination + "/Product", destination + "/Product/deeper",
                                      destination + "/Product/deeper/inner"})
        EXPECT_EQ(ModeOf(folder) & 022, 0u) << folder;
}

// Another local user, uid 65534, against installs run as root. The folder
// of the mount points lies in a folder of ours (the sandbox stands for the
// download folder), which was once open to all: that user may have made
// the folder of the mount points first, and may still hold it open.
namespace
{

// The uid used for the other local user throughout. Using it with chown or setpriv needs root.
constexpr uid_t OtherUser = 65534;

// A shell text that runs `commands` as the other user from `folder`, which
// it entered while it still could, as a shell left open there would.
std::string AsOtherUserIn(const std::string& folder, const std::string& commands)
{
    // cd runs first, still as root, and setpriv then starts a shell as the other user in that
    // folder. The commands are wrapped in single quotes, so they must contain none.
    return "cd '" + folder + "' && setpriv --reuid=" + std::to_string(OtherUser) +
           " --regid=" + std::to_string(OtherUser) + " --clear-groups /bin/sh -c '" + commands + "'";
}

class VolumesAttackTest : public InstallerKindsTest
{
protected:
    void SetUp() override
    {
        // These tests act as another user, which needs root and the setpriv tool.
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to act as another user";
        if (::system("command -v setpriv >/dev/null") != 0)
            GTEST_SKIP() << "needs setpriv (util-linux) to act as another user";
        volumes = sandbox.VolumesDir();
        base = volumes + "/updatemanager";
        // Their package installs opt/evil and ours installs opt/product/file, so the install root
        // shows which of the two ran.
        sandbox.Dir().Write("evil/opt/evil", "theirs\n");
        ASSERT_TRUE(TestSupport::MakePackage(sandbox / "evil", sandbox / "evil.pkg"));
        sandbox.Dir().Write("ours/opt/product/file", "ours\n");
        ASSERT_TRUE(TestSupport::MakePackage(sandbox / "ours", sandbox / "ours.pkg"));
        const std::string content = sandbox / "Product.dmg.content";
        fs::create_directories(content);
        // The image carries only our package, as Setup.pkg.
        Tolmera::CopyFile(sandbox / "ours.pkg", content + "/Setup.pkg");
        image = sandbox / "Product.dmg";
        ASSERT_TRUE(TestSupport::MakeTar(content, image));
        // A file only root may read or write. Its content changes only if something writes through
        // a link of theirs.
        rootOnly = sandbox.Dir().Write("root-only", "secret\n");
        ::chmod(rootOnly.c_str(), 0600);
    }

    // The folder of the mount points as the other user made it: theirs,
    // open to all.
    void TheirVolumes()
    {
        fs::remove_all(volumes);
        // The mode is set again after mkdir, because the umask may strip bits from the mode mkdir
        // is given.
        ASSERT_EQ(::mkdir(volumes.c_str(), 0777), 0);
        ASSERT_EQ(::chmod(volumes.c_str(), 0777), 0);
        ASSERT_EQ(::chown(volumes.c_str(), OtherUser, OtherUser), 0);
    }

    // What an install in a child process left: a hung install must end the
    // test instead of holding it.
    struct Outcome
    {
        int state = -1; // -1: still running after 20 s
        std::string log;
    };

    // The install runs as `uid` (root by default) in a child process.
    Outcome InstallWithin20Seconds(bool silent, uid_t uid = 0)
    {
        const std::string logFile = sandbox / "child.log";
        fs::remove(logFile);
        const pid_t child = ::fork();
        if (child == 0)
        {
            // Opened while still root: the sandbox is not the user's.
            std::ofstream out(logFile);
            // Supplementary groups are dropped first, then the group ids, then the user ids: after
            // setresuid the process could no longer change its groups. A failure exits with 100.
            if (uid != 0 &&
                (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0))
                ::_exit(100);
            TestSupport::LogCapture capture;
            Logger().SetThreshold("install", LogLevel::Info);
            Installer installer = Record(image, silent);
            installer.Install();
            // The log is written before exiting, and the exit status carries the final
            // ProductState for the parent to read.
            out << capture.All();
            out.close();
            ::_exit(static_cast<int>(installer.GetState()));
        }
        Outcome outcome;
        // Polls up to 2000 times with 10 ms sleeps, about 20 s in all. A child ended by a signal
        // is reported as -2.
        for (int i = 0; i < 2000 && outcome.state < 0; ++i)
        {
            int status = 0;
            if (::waitpid(child, &status, WNOHANG) == child)
                outcome.state = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
            else
                ::usleep(10000);
        }
        // A child still running after the wait is killed and reaped, so it neither holds up the
        // test nor outlives it.
        if (outcome.state == -1)
        {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        outcome.log = fs::exists(logFile) ? ReadFile(logFile) : std::string();
        return outcome;
    }

    static bool Has(const Outcome& outcome, const std::string& text)
    {
        return outcome.log.find(text) != std::string::npos;
    }

    // The exit statuses a child reports for these two states.
    static constexpr int Complete = static_cast<int>(ProductState::InstallComplete);
    static constexpr int Failed = static_cast<int>(ProductState::Error);

    // Nothing of theirs installed, no root file changed.
    void ExpectNothingOfTheirs()
    {
        EXPECT_FALSE(fs::exists(sandbox.InstallRoot() + "/opt/evil"));
        EXPECT_EQ(ReadFile(rootOnly), "secret\n");
    }

    // The folder of the mount points is now ours alone.
    void ExpectVolumesOursAlone()
    {
        struct stat st = {};
        // lstat, so a link in the folder's place is seen as a link and not as its target.
        ASSERT_EQ(::lstat(volumes.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 022, 0u);
        // The folder was made afresh, and no name containing .Volumes.foreign may be left behind
        // in the sandbox.
        for (fs::directory_iterator it(sandbox.Dir().Path()), end; it != end; ++it)
            EXPECT_EQ(it->path().filename().string().find(".Volumes.foreign"), std::string::npos)
                << "left behind: " << it->path();
    }

    std::string volumes, base, image, rootOnly;
};

} // namespace

TEST_F(VolumesAttackTest, TheirMountPointSwappedAfterTheUnpackingInstallsNothingOfTheirs)
{
    // Right after the image is unpacked they put their own package in the
    // mount point's place.
    TheirVolumes();
    const std::string realTool = TestSupport::PlatformSandbox::ResourcesDir() + "/bin/hdiutil";
    // The build's mount tool runs first. Then, as the other user working from inside the folder,
    // the mount point is moved aside and a new folder with their package takes its name.
    FakeTools({{"hdiutil", "'" + realTool + "' \"$@\" || exit $?\n" +
                               AsOtherUserIn(volumes, "mv updatemanager updatemanager.x && mkdir updatemanager && "
                                                      "cat > updatemanager/Setup.pkg") +
                               " < '" + (sandbox / "evil.pkg") + "'\nexit 0"}});
    const Outcome outcome = InstallWithin20Seconds(true);
    // The install still completes, with our package and nothing of theirs.
    EXPECT_EQ(outcome.state, Complete) << outcome.log;
    ExpectNothingOfTheirs();
    EXPECT_EQ(ReadFile(sandbox.InstallRoot() + "/opt/product/file"), "ours\n");
    ExpectVolumesOursAlone();
}

TEST_F(VolumesAttackTest, TheirMarkLinkedToARootFileIsNeverWrittenThrough)
{
    TheirVolumes();
    // The .attached mark is their link to the root-only file. Marking the mount must not write
    // through it.
    ASSERT_EQ(::symlink(rootOnly.c_str(), (base + ".attached").c_str()), 0);
    // lchown gives the link itself, not its target, to the other user.
    ASSERT_EQ(::lchown((base + ".attached").c_str(), OtherUser, OtherUser), 0);
    const Outcome outcome = InstallWithin20Seconds(true);
    EXPECT_EQ(outcome.state, Complete) << outcome.log;
    ExpectNothingOfTheirs();
    ExpectVolumesOursAlone();
}

TEST_F(VolumesAttackTest, TheirNamedPipeAsTheLockFileHoldsNothingUp)
{
    TheirVolumes();
    // A named pipe as the lock file: opening it for reading or writing would block until something
    // opens the other end.
    ASSERT_EQ(::mkfifo((base + ".lock").c_str(), 0666), 0);
    ASSERT_EQ(::chown((base + ".lock").c_str(), OtherUser, OtherUser), 0);
    const Outcome outcome = InstallWithin20Seconds(true);
    EXPECT_EQ(outcome.state, Complete) << outcome.log;
    ExpectNothingOfTheirs();
    ExpectVolumesOursAlone();
    // The folder belongs to the other user, so it is made afresh and the log says why.
    EXPECT_TRUE(Has(outcome, "Made \"" + volumes + "\" afresh: it belongs to another user")) << outcome.log;
}

TEST_F(VolumesAttackTest, AFolderOfMountPointsThatIsNotOursAloneIsMadeAfreshOrRefused)
{
    struct Case
    {
        const char* name;
        std::function<void()> plant;
        bool afresh; // else refused: it does not lie in a folder of ours
    };
    // Every case but the last lies in our sandbox, so the folder is made afresh; the last lies in
    // a folder of theirs and is refused.
    const Case cases[] = {
        {"theirs, open to all", [this] { TheirVolumes(); }, true},
        {"ours, open to others", [this] { ::chmod(volumes.c_str(), 0757); }, true},
        {"ours, open to the group", [this] { ::chmod(volumes.c_str(), 0775); }, true},
        {"a link to their folder",
         [this] {
             fs::remove_all(volumes);
             fs::create_directories(sandbox / "theirs");
             ::chown((sandbox / "theirs").c_str(), OtherUser, OtherUser);
             fs::create_symlink(sandbox / "theirs", volumes);
         },
         true},
        {"a file",
         [this] {
             fs::remove_all(volumes);
             sandbox.Dir().Write("Volumes", "x");
         },
         true},
        {"theirs, in a folder of theirs",
         [this] {
             const std::string parent = sandbox / "their-folder";
             // The volumes folder and its parent both belong to the other user.
             fs::create_directories(parent + "/Volumes");
             ::chmod((parent + "/Volumes").c_str(), 0777);
             ::chown((parent + "/Volumes").c_str(), OtherUser, OtherUser);
             ::chown(parent.c_str(), OtherUser, OtherUser);
             ::setenv("TOLMERA_VOLUMES_DIR", (parent + "/Volumes").c_str(), 1);
         },
         false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case starts from our own 0755 volumes folder at the usual place and an empty
        // install root, and the last case's plant points the variable elsewhere.
        fs::remove_all(volumes);
        fs::remove_all(sandbox.InstallRoot());
        fs::create_directories(sandbox.InstallRoot());
        ::mkdir(volumes.c_str(), 0755);
        ::setenv("TOLMERA_VOLUMES_DIR", volumes.c_str(), 1);
        c.plant();
        const Outcome outcome = InstallWithin20Seconds(true);
        if (c.afresh)
        {
            EXPECT_EQ(outcome.state, Complete) << outcome.log;
            EXPECT_EQ(ReadFile(sandbox.InstallRoot() + "/opt/product/file"), "ours\n");
            ExpectVolumesOursAlone();
        }
        else
        {
            // The image itself is handed on, and the package installer
            // takes packages only.
            EXPECT_EQ(outcome.state, Failed) << outcome.log;
            // Nothing was installed: the image went to the package installer, which takes packages
            // only.
            EXPECT_TRUE(fs::is_empty(sandbox.InstallRoot()));
            EXPECT_TRUE(Has(outcome, "Refusing to mount " + image + " in \"" + (sandbox / "their-folder/Volumes") +
                                         "\": it belongs to another user"))
                << outcome.log;
            EXPECT_TRUE(
                Has(outcome, "\"" + (sandbox / "their-folder/Volumes/updatemanager") +
                                 "\" has not been mounted. Opening the dmg so that the user can install anyway."))
                << outcome.log;
            EXPECT_TRUE(Has(outcome, "Open silent installer " + image)) << outcome.log;
        }
    }
}

TEST_F(VolumesAttackTest, LockFilesThatAreNotRegularFilesOfOursArePassedOver)
{
    // Even in a folder of ours: what is not a lock file of ours is never
    // opened for long nor written through.
    ASSERT_EQ(::mkfifo((base + ".lock").c_str(), 0600), 0);
    ASSERT_EQ(::symlink(rootOnly.c_str(), (base + "-1.lock").c_str()), 0);
    sandbox.Dir().Write("Volumes/updatemanager-2.lock", "");
    ASSERT_EQ(::chown((base + "-2.lock").c_str(), OtherUser, OtherUser), 0);
    const Outcome outcome = InstallWithin20Seconds(true);
    EXPECT_EQ(outcome.state, Complete) << outcome.log;
    ExpectNothingOfTheirs();
    EXPECT_EQ(ReadFile(sandbox.InstallRoot() + "/opt/product/file"), "ours\n");
    // The log names each of the three names as passed over.
    for (const char* name : {"", "-1", "-2"})
        EXPECT_TRUE(Has(outcome, "Passing over \"" + base + name + "\": its lock file is not a regular file of ours"))
            << name << "\n"
            << outcome.log;
}

TEST_F(VolumesAttackTest, AMountPointSwappedBeforeThePackageSearchInstallsNothing)
{
    // Whatever takes the mount point's place after the unpacking and is not
    // the image's own folder of ours is not searched.
    const std::string realTool = TestSupport::PlatformSandbox::ResourcesDir() + "/bin/hdiutil";
    const std::string evil = sandbox / "evil.pkg";
    // A folder of theirs holding their package, for the case that links the mount point to it.
    const std::string theirs = sandbox / "their-image";
    fs::create_directories(theirs);
    Tolmera::CopyFile(evil, theirs + "/Setup.pkg");
    ::chown(theirs.c_str(), OtherUser, OtherUser);
    struct Case
    {
        const char* name;
        std::string swap; // shell text; "$4" is the mount point
    };
    const Case cases[] = {
        {"a folder of theirs",
         "mv \"$4\" \"$4.x\" && mkdir \"$4\" && cp '" + evil + "' \"$4/Setup.pkg\" && chown -R 65534:65534 \"$4\""},
        {"a folder open to all", "mv \"$4\" \"$4.x\" && mkdir -m 0777 \"$4\" && cp '" + evil + "' \"$4/Setup.pkg\""},
        {"a link to their folder", "mv \"$4\" \"$4.x\" && ln -s '" + theirs + "' \"$4\""},
    };
    const std::string swapScript = sandbox / "swap.sh";
    // The replaced mount tool runs the build's tool and then sources swap.sh, so the case's text
    // sees the same $4.
    FakeTools({{"hdiutil", "'" + realTool + "' \"$@\" || exit $?\n. '" + swapScript + "'\nexit 0"}});
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // swap.sh is rewritten for each case before the install.
        std::ofstream(swapScript) << c.swap << "\n";
        const Outcome outcome = InstallWithin20Seconds(true);
        // Each swap makes the package search fail, so the install ends in Error with nothing of
        // theirs installed.
        EXPECT_EQ(outcome.state, Failed) << outcome.log;
        ExpectNothingOfTheirs();
        EXPECT_TRUE(Has(outcome, "Error when trying to find file with extension pkg in directory \"" + base))
            << outcome.log;
        // Removes the moved-aside mount point, so the next case starts without it.
        fs::remove_all(base + ".x");
    }
}

// The install as an ordinary user, the one the updater serves, beside the
// other user. What the install is given is opened for the user, and the
// stand-in opener here only records it.
namespace
{

// The uid the installs in this group run as, distinct from root and from OtherUser.
constexpr uid_t OrdinaryUser = 4242;

class OrdinaryUserVolumesTest : public VolumesAttackTest
{
protected:
    void SetUp() override
    {
        VolumesAttackTest::SetUp();
        // A failed ASSERT or a skip in the base SetUp only returns from that function, so this
        // SetUp checks both before going on.
        if (IsSkipped() || HasFatalFailure())
            return;
        home = sandbox / "home";
        fs::create_directories(home);
        ASSERT_EQ(::chown(home.c_str(), OrdinaryUser, OrdinaryUser), 0);
        volumes = home + "/Volumes";
        base = volumes + "/updatemanager";
        ::setenv("TOLMERA_VOLUMES_DIR", volumes.c_str(), 1);
        opened = home + "/opened";
        // The opener appends each path it gets to a file in the user's home, one line per install.
        FakeTools({{"open", "printf '%s\\n' \"$2\" >> '" + opened + "'"}});
    }

    std::string Opened() const { return fs::exists(opened) ? ReadFile(opened) : std::string(); }

    // What a folder holds, for a check that nothing was made in it.
    static std::vector<std::string> Listing(const std::string& folder)
    {
        std::vector<std::string> names;
        for (fs::directory_iterator it(folder), end; it != end; ++it)
            names.push_back(it->path().filename().string());
        // Sorted, so listings compare the same whatever order the directory returns.
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string home, opened;
};

} // namespace

TEST_F(OrdinaryUserVolumesTest, ThreeInstallsOfAnImageWithReadOnlyFoldersLeaveNothingBehind)
{
    // Folders that their owner may not write (0555) or enter (0000), one
    // inside the other, and a link out of the image.
    const std::string content = sandbox / "ReadOnly.dmg.content";
    sandbox.Dir().Write("ReadOnly.dmg.content/Setup.pkg", ReadFile(sandbox / "ours.pkg"));
    sandbox.Dir().Write("ReadOnly.dmg.content/Docs/ReadMe.txt", "read me");
    sandbox.Dir().Write("ReadOnly.dmg.content/Docs/Locked/Inner/file", "x");
    const std::string outside = home + "/outside";
    fs::create_directories(outside);
    sandbox.Dir().Write("home/outside/kept", "kept");
    ::chown(outside.c_str(), OrdinaryUser, OrdinaryUser);
    ::chmod(outside.c_str(), 0555);
    // A link from the image into a read-only folder of the user's, which the cleanup must leave as
    // it was.
    fs::create_symlink(outside, content + "/Docs/Outside");
    ::chmod((content + "/Docs/Locked/Inner").c_str(), 0555);
    ::chmod((content + "/Docs/Locked").c_str(), 0);
    ::chmod((content + "/Docs").c_str(), 0555);
    image = sandbox / "ReadOnly.dmg";
    ASSERT_TRUE(TestSupport::MakeTar(content, image));

    std::string expected;
    for (int update = 1; update <= 3; ++update)
    {
        SCOPED_TRACE("update " + std::to_string(update));
        const Outcome outcome = InstallWithin20Seconds(false, OrdinaryUser);
        EXPECT_EQ(outcome.state, Complete) << outcome.log;
        // Each update adds one line, always from the base mount point, so each run freed the name
        // again.
        expected += base + "/Setup.pkg\n";
        EXPECT_EQ(Opened(), expected);
        // The volumes folder is empty after each run: no mount point, mark or lock file is left.
        EXPECT_EQ(Listing(volumes), std::vector<std::string>()) << outcome.log;
        EXPECT_FALSE(Has(outcome, "Could not unmount")) << outcome.log;
    }
    // The folder the link led to keeps its file and its 0555 mode.
    EXPECT_EQ(ReadFile(outside + "/kept"), "kept");
    EXPECT_EQ(ModeOf(outside), 0555u);
}

namespace
{

// A folder of the mount points that the user did not make, in a folder
// that is not theirs either.
struct ForeignVolumesCase
{
    const char* name;
    // Owner given to the volumes folder, the mount point, their package and the lock file.
    uid_t owner;
    // Mode of the volumes folder, which the test checks is left unchanged.
    mode_t mode;
    bool trusted;       // used as it is; else neither used nor changed
    const char* reason; // why it is refused
};

// gtest uses this to print the parameter by its name in failure messages.
void PrintTo(const ForeignVolumesCase& c, std::ostream* os)
{
    *os << c.name;
}

class ForeignVolumesTest : public OrdinaryUserVolumesTest, public ::testing::WithParamInterface<ForeignVolumesCase>
{};

} // namespace

TEST_P(ForeignVolumesTest, ImageIsHandedOnWithNothingOfTheFolderUsed)
{
    const ForeignVolumesCase& c = GetParam();
    const std::string system = sandbox / "system";
    volumes = system + "/Volumes";
    base = volumes + "/updatemanager";
    // Their package sits in the base mount point, with a lock file beside it.
    fs::create_directories(base);
    // Their package where the image would be mounted, and their lock file.
    Tolmera::CopyFile(sandbox / "evil.pkg", base + "/Setup.pkg");
    sandbox.Dir().Write("system/Volumes/updatemanager.lock", "");
    for (const std::string& path : {base, base + "/Setup.pkg", base + ".lock", volumes})
        ASSERT_EQ(::chown(path.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(volumes.c_str(), c.mode), 0);
    ::setenv("TOLMERA_VOLUMES_DIR", volumes.c_str(), 1);
    const std::vector<std::string> before = Listing(volumes);

    const Outcome outcome = InstallWithin20Seconds(false, OrdinaryUser);
    EXPECT_EQ(outcome.state, Complete) << outcome.log;
    EXPECT_EQ(Opened(), image + "\n") << outcome.log;
    const std::string notMounted = " has not been mounted. Opening the dmg so that the user can install anyway.";
    const std::string refusal = "Refusing to mount " + image + " in \"" + volumes + "\": ";
    if (c.trusted)
    {
        // Looked into, but what is there is root's: passed over.
        EXPECT_FALSE(Has(outcome, refusal)) << outcome.log;
        // The base name holds a folder that is not free, and the user cannot make updatemanager-1
        // in a root folder, so that mount fails and the image is handed on.
        EXPECT_TRUE(Has(outcome, "\"" + base + "-1\"" + notMounted)) << outcome.log;
    }
    else
    {
        EXPECT_TRUE(Has(outcome, refusal + c.reason)) << outcome.log;
        EXPECT_TRUE(Has(outcome, "\"" + base + "\"" + notMounted)) << outcome.log;
    }
    // Neither the folder's contents, its mode nor their package were changed.
    EXPECT_EQ(Listing(volumes), before);
    EXPECT_EQ(ModeOf(volumes), static_cast<unsigned>(c.mode));
    EXPECT_EQ(ReadFile(base + "/Setup.pkg"), ReadFile(sandbox / "evil.pkg"));
}

// The case index names each test instance, and PrintTo shows the description.
INSTANTIATE_TEST_SUITE_P(
    Folders, ForeignVolumesTest,
    ::testing::Values(
        ForeignVolumesCase{"root's, that nobody else may write", 0, 0755, true, ""},
        ForeignVolumesCase{"root's, that the group may write", 0, 0775, false, "group or others may write to it"},
        ForeignVolumesCase{"root's, open to all", 0, 0777, false, "group or others may write to it"},
        ForeignVolumesCase{"the other user's", OtherUser, 0755, false, "it belongs to another user"},
        ForeignVolumesCase{"the other user's, open to all", OtherUser, 0777, false, "it belongs to another user"}),
    [](const ::testing::TestParamInfo<ForeignVolumesCase>& info) { return "Case" + std::to_string(info.index); });

TEST_F(OrdinaryUserVolumesTest, EmptyFolderOfRootsIsUsedAndTheImageHandedOnWhenTheMountFails)
{
    // Nothing in it: the name is free, but the user may not make anything
    // there, so the mount fails and the image is handed on.
    volumes = sandbox / "system/Volumes";
    base = volumes + "/updatemanager";
    fs::create_directories(volumes);
    // Root's own folder with 0755: the user may read it but may not create a mount point in it.
    ASSERT_EQ(::chmod(volumes.c_str(), 0755), 0);
    ::setenv("TOLMERA_VOLUMES_DIR", volumes.c_str(), 1);

    const Outcome outcome = InstallWithin20Seconds(false, OrdinaryUser);
    EXPECT_EQ(outcome.state, Complete) << outcome.log;
    EXPECT_EQ(Opened(), image + "\n") << outcome.log;
    EXPECT_TRUE(Has(outcome, "Failed to mount \"" + base + "\" (returned ")) << outcome.log;
    EXPECT_TRUE(Has(outcome, "\"" + base + "\" has not been mounted. Opening the dmg")) << outcome.log;
    EXPECT_FALSE(Has(outcome, "Refusing to mount")) << outcome.log;
    // Nothing was left in root's folder.
    EXPECT_EQ(Listing(volumes), std::vector<std::string>());
}

TEST_F(InstallerKindsTest, InstallKilledWhileMountingBesideAnotherIsDetachedByTheNext)
{
    const std::string base = sandbox.VolumesDir() + "/updatemanager";
    const std::string started = sandbox / "started", release = sandbox / "release";
    const std::string attached = sandbox / "attached", opened = sandbox / "opened";
    // The package reports that it started, then waits for the release file before recording where
    // it ran.
    const std::string image =
        Image("Product.dmg", {{"Setup.pkg", "#!/bin/sh\ntouch '" + started + "'\nwhile [ ! -e '" + release +
                                                "' ]; do sleep 0.02; done\necho \"$0\" >> '" + opened + "'\n"}});
    // Waits up to 20 s, 2000 times 10 ms, and returns whether the path appeared.
    const auto waitFor = [](const std::string& path) {
        for (int i = 0; i < 2000 && !fs::exists(path); ++i)
            ::usleep(10000);
        return fs::exists(path);
    };
    // Forks an install in its own process group; the exit status carries the final ProductState.
    const auto start = [this, &image] {
        const pid_t child = ::fork();
        if (child == 0)
        {
            ::setpgid(0, 0);
            Installer installer = Record(image);
            installer.Install();
            ::_exit(static_cast<int>(installer.GetState()));
        }
        ::setpgid(child, child);
        return child;
    };

    // The first install waits in its package, mounted on the first name.
    const pid_t first = start();
    ASSERT_TRUE(waitFor(started));
    // The second mounts beside it and is killed once its image is attached.
    FakeTools({{"hdiutil", "'" + TestSupport::PlatformSandbox::ResourcesDir() + "/bin/hdiutil' \"$@\" && touch '" +
                               attached + "' && sleep 30"}});
    // The base name is held by the first install, so the second mounts on updatemanager-1.
    const pid_t killed = start();
    const bool wasAttached = waitFor(attached);
    ::kill(-killed, SIGKILL);
    ::waitpid(killed, nullptr, 0);
    ::setenv("TOLMERA_RESOURCES_DIR", TestSupport::PlatformSandbox::ResourcesDir().c_str(), 1);
    // Lets the first install's package finish.
    std::ofstream(release) << "go";
    int status = 0;
    ::waitpid(first, &status, 0);
    ASSERT_TRUE(wasAttached);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == static_cast<int>(ProductState::InstallComplete));
    // The first install removed its own mount point.
    ASSERT_FALSE(fs::exists(base));
    // The killed install's mount point, mark and lock file remain.
    for (const std::string& left : {base + "-1", base + "-1.attached", base + "-1.lock"})
        ASSERT_TRUE(fs::exists(left)) << left;

    // The next install takes the first name, and detaches the one left.
    Logger().SetThreshold("install", LogLevel::Info);
    Installer next = Record(image);
    next.Install();
    EXPECT_EQ(next.GetState(), ProductState::InstallComplete);
    // The opened file is appended to, so it holds one line from the first install and one from
    // this one, both from the base name.
    EXPECT_EQ(ReadFile(opened), base + "/Setup.pkg\n" + base + "/Setup.pkg\n");
    EXPECT_TRUE(log.Contains("Detaching \"" + base + "-1\", left mounted by a process that no longer runs"))
        << log.All();
    EXPECT_TRUE(fs::is_empty(sandbox.VolumesDir()));
}

TEST_F(InstallerKindsTest, AFullDiskWhileExtractingIsLoggedAsSuch)
{
    // A 1 MB tmpfs; the test is skipped when it cannot be mounted.
    TestSupport::TmpfsMount disk("1m");
    if (!disk.Mounted())
        GTEST_SKIP() << disk.Error();
    const std::string archive = sandbox / "Big.zip";
    // 3 << 20 bytes is 3 MiB, more than the 1 MB disk holds, so the second entry cannot be
    // written.
    ASSERT_TRUE(ZipBuilder().File("small.txt", "fits").File("big.bin", std::string(3 << 20, 'b')).Write(archive));
    Installer installer = Record(archive);
    installer.SetZipDestination(disk / "dest");
    installer.Install();
    EXPECT_EQ(installer.GetState(), ProductState::Error);
    EXPECT_TRUE(log.Contains("Failed to extract big.bin: No space left on device from " + archive)) << log.All();
    // The failure is logged as a write error, not as a checksum mismatch on the entry that was cut
    // short.
    EXPECT_FALSE(log.Contains("CRC mismatch")) << log.All();
}
