#include "updatemanager/src/transfer/Installer.h"

#include "tests/support/HelperFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ZipBuilder.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <sys/stat.h>

namespace fs = boost::filesystem;
using namespace Tolmera::UpdateManager;
using TestSupport::ReadFile;
using TestSupport::ZipBuilder;

namespace
{

unsigned ModeOf(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xffff;
}

class InstallerKindsTest : public TestSupport::SandboxTest
{
protected:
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
        const std::string folder = sandbox / (name + ".content");
        fs::create_directories(folder);
        for (const auto& [file, content] : files)
        {
            const std::string path = sandbox.Dir().Write(name + ".content/" + file, content);
            if (content.rfind("#!", 0) == 0)
                ::chmod(path.c_str(), 0755);
        }
        const std::string image = sandbox / name;
        EXPECT_TRUE(TestSupport::MakeTar(folder, image));
        return image;
    }

    // A resources folder like the build's, with some stand-in tools replaced.
    void FakeTools(const std::vector<std::pair<std::string, std::string>>& scripts)
    {
        const std::string real = TestSupport::PlatformSandbox::ResourcesDir();
        const std::string fake = sandbox / "FakeResources";
        fs::create_directories(fake + "/bin");
        for (const char* name : {"com.Tolmera.InstallHelper", "InstallHelper-Info.plist"})
            fs::create_symlink(real + "/" + name, fake + "/" + name);
        for (const char* tool : {"hdiutil", "installer", "open", "umount"})
            fs::create_symlink(real + "/bin/" + tool, fake + "/bin/" + tool);
        for (const auto& [tool, body] : scripts)
        {
            fs::remove(fake + "/bin/" + tool);
            TestSupport::WriteScript(sandbox.Dir(), "FakeResources/bin/" + tool, body);
        }
        ::setenv("TOLMERA_RESOURCES_DIR", fake.c_str(), 1);
    }

    TestSupport::LogCapture log;
};

} // namespace

TEST_F(InstallerKindsTest, MissingInstallerNeedsAnUpdate)
{
    Installer installer = Record(sandbox / "gone.zip");
    installer.Install();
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
                    .Write(archive));
    const std::string destination = sandbox / "Applications";
    Installer installer = Record(archive);
    installer.SetZipDestination(destination);
    installer.Install();
    EXPECT_EQ(installer.GetState(), ProductState::InstallComplete);
    EXPECT_EQ(ReadFile(destination + "/Product/readme.txt"), "read me");
    EXPECT_EQ(ModeOf(destination + "/Product/bin/tool"), 0755u);
    EXPECT_EQ(ModeOf(destination + "/Product/readme.txt"), 0644u);
    EXPECT_EQ(ModeOf(destination + "/Product/setuid"), 0755u); // never set-user-id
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
    EXPECT_EQ(ReadFile(sandbox / "downloads/file.txt"), "content");
}

TEST_F(InstallerKindsTest, ZipEntriesThatFailOrEscapeEndInError)
{
    const std::string outside = sandbox / "outside";
    fs::create_directories(outside);
    fs::create_directories(sandbox / "dest");
    fs::create_symlink(outside, sandbox / "dest/linked");

    struct Case
    {
        const char* name;
        ZipBuilder zip;
    };
    const Case cases[] = {
        {"climbs", ZipBuilder().File("ok.txt", "ok").File("../outside/escaped.txt", "x")},
        {"absolute", ZipBuilder().File((sandbox / "outside/absolute.txt").c_str(), "x")},
        {"through an existing link", ZipBuilder().File("linked/through.txt", "x")},
        {"bad checksum", ZipBuilder().File("good.txt", "fine").File("bad.txt", "broken").CorruptLastChecksum()},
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
    EXPECT_FALSE(fs::exists(sandbox / "dest/bad.txt"));
    EXPECT_TRUE(log.Contains("Failed to extract bad.txt"));
}

TEST_F(InstallerKindsTest, ZipLinkEntriesWriteNothingOutside)
{
    const std::string archive = sandbox / "Links.zip";
    ASSERT_TRUE(ZipBuilder().Link("escape", "../../outside-target").File("after.txt", "after").Write(archive));
    Installer installer = Record(archive);
    installer.SetZipDestination(sandbox / "dest");
    installer.Install();
    EXPECT_FALSE(fs::is_symlink(sandbox / "dest/escape"));
    EXPECT_FALSE(fs::exists(sandbox / "outside-target"));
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
    const std::string app = TestSupport::WriteScript(sandbox.Dir(), "Setup.ZIP", "echo \"$0\" > '" + marker + "'");
    Installer installer = Record(app);
    installer.Install();
    EXPECT_EQ(installer.GetState(), ProductState::InstallComplete);
    EXPECT_EQ(ReadFile(marker), app + "\n");

    // The opener failing still counts as complete.
    Installer document = Record(sandbox.Dir().Write("notes.txt", "text"));
    document.Install();
    EXPECT_EQ(document.GetState(), ProductState::InstallComplete);
}

TEST_F(InstallerKindsTest, DiskImageIsMountedOnTheFirstFreeNameAndUnmounted)
{
    fs::create_directories(sandbox.VolumesDir() + "/updatemanager");
    fs::create_directories(sandbox.VolumesDir() + "/updatemanager-1");
    const std::string marker = sandbox / "opened";
    const std::string image = Image("My \"Product\" $1.dmg",
                                    {{"ReadMe.txt", "text"}, {"Setup.pkg", "#!/bin/sh\necho \"$0\" > '" + marker + "'\n"}});
    Installer installer = Record(image);
    installer.Install();
    EXPECT_EQ(installer.GetState(), ProductState::InstallComplete);
    const std::string mountPoint = sandbox.VolumesDir() + "/updatemanager-2";
    EXPECT_EQ(ReadFile(marker), mountPoint + "/Setup.pkg\n");
    EXPECT_FALSE(fs::exists(mountPoint));
    EXPECT_TRUE(log.Contains("\"" + mountPoint + "\" unmounted succesfully") || !log.Contains("Could not unmount"));
}

TEST_F(InstallerKindsTest, DiskImageWithoutPackageIsAnErrorAndUnmounted)
{
    const std::string image = Image("NoPackage.dmg", {{"ReadMe.txt", "t"}, {"Setup.PKG", "x"}, {"Folder.pkg/inner", "x"}});
    Installer installer = Record(image);
    installer.Install();
    EXPECT_EQ(installer.GetState(), ProductState::Error);
    EXPECT_TRUE(log.Contains("Error during install of " + image));
    EXPECT_FALSE(fs::exists(sandbox.VolumesDir() + "/updatemanager"));
}

TEST_F(InstallerKindsTest, ImageThatCannotBeMountedIsOpenedItself)
{
    // Executable, so that the stand-in opener can show that it was opened.
    const std::string marker = sandbox / "opened";
    const std::string image = TestSupport::WriteScript(sandbox.Dir(), "NotAnImage.dmg", "echo \"$0\" > '" + marker + "'");
    Installer installer = Record(image);
    installer.Install();
    EXPECT_EQ(installer.GetState(), ProductState::InstallComplete);
    EXPECT_TRUE(log.Contains("Failed to mount \"" + sandbox.VolumesDir() + "/updatemanager\" (returned "));
    EXPECT_EQ(ReadFile(marker), image + "\n");
}

TEST_F(InstallerKindsTest, MountToolSucceedingWithoutAMountPointIsAFailedMount)
{
    FakeTools({{"hdiutil", "exit 0"}});
    const std::string image = Image("Product.dmg", {{"Setup.pkg", "x"}});
    Installer installer = Record(image);
    installer.Install();
    EXPECT_TRUE(log.Contains("Failed to mount \"" + sandbox.VolumesDir() + "/updatemanager\" (returned 0)"));
    EXPECT_EQ(installer.GetState(), ProductState::InstallComplete); // the image was opened instead
}

TEST_F(InstallerKindsTest, FailingSilentInstallIsAnError)
{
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
