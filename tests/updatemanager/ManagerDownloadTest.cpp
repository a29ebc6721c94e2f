// The information request, download control and the update tick against a
// loopback resources and download server.
#include "updatemanager/src/UpdateManager.h"
#include "updatemanager/src/transfer/InstallThread.h"

#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/ManagerTestSupport.h"
#include "tests/support/TempDir.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = boost::filesystem;
using namespace Tolmera;
using namespace Tolmera::UpdateManager;
using namespace ManagerTest;
using TestSupport::LoopbackServer;

namespace
{

// Builds a repeatable body of `size` bytes. Each byte is seed plus (i * 7 + i / 4099) % 61, so
// every byte lies between seed and seed + 60. For example, with seed '5', byte 1 is '5' + 7. The i
// / 4099 term shifts the pattern once every 4099 bytes, so bytes at different offsets of a large
// body differ.
std::string Content(std::size_t size, char seed)
{
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>(seed + (i * 7 + i / 4099) % 61);
    return text;
}

// Target of a description request. For example, ("soft", "A%3BB") gives
// "/api/resources/soft/A%3BB/mac/latest". `skus` must already be encoded as the manager sends it,
// because the loopback server matches the target as written.
std::string ResourcesPath(const std::string& type, const std::string& skus)
{
    return "/api/resources/" + type + "/" + skus + "/mac/latest";
}

// Counts the occurrences of `text` in `all`. The search resumes one character past each hit, so
// overlapping hits count too: "aa" occurs twice in "aaa". Tests use this to require that a log
// line appears exactly once or twice, not merely that it appears.
std::size_t Count(const std::string& all, const std::string& text)
{
    std::size_t n = 0;
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
        ++n;
    return n;
}

/// A manager against a loopback server that publishes installers.
class ManagerWithServer : public ::testing::Test
{
protected:
    // `events` was built from `*manager`, so it is destroyed first, while the manager it was built
    // on still exists. Resetting both here also ends the manager before the server, files and
    // folder guard go away.
    void TearDown() override
    {
        events.reset();
        manager.reset();
    }

    // Creates the manager against the loopback server and records its events. Mode 1 is used by
    // the tests that expect a download queue and mode 0 elsewhere. Publish needs `manager`, so
    // Make must come first. Calling Make again replaces both objects.
    void Make(int mode)
    {
        manager = std::make_unique<UpdateManager::UpdateManager>("", server.BaseUrl(), PlatformMac, mode);
        events = std::make_unique<EventRecorder>(*manager);
    }

    /// Publishes an installer of `size` bytes for the product and registers
    /// it with installed version 1.0 against the latest 2.0. `reply` scripts
    /// how the file is served; `checksum` overrides the real one.
    void Publish(const std::string& sku, std::size_t size, LoopbackServer::Reply reply = {},
                 const std::string& checksum = "", const std::string& fileName = "")
    {
        // The default file name is the SKU plus ".bin". This is the name the installer gets in the
        // download folder, so a test can look up "A.bin" or "A.bin.confirm".
        const std::string name = fileName.empty() ? sku + ".bin" : fileName;
        // The seed depends on the SKU's first letter: 'A' is 65, 65 % 10 is 5, so the seed is '5'.
        // 'I' is 73, giving '3'. The tests compare downloaded files with Content(size, '5') and
        // Content(size, '3') for exactly this reason.
        const std::string body = Content(size, static_cast<char>('0' + sku[0] % 10));
        // The body is written to a temporary file, and the reply serves that file. Any cut or
        // delay the caller scripted in `reply` still applies.
        reply.file = files.Write(sku + "/" + name, body);
        server.Serve("/files/" + sku + "/" + name, reply);
        // The entry declares the real size and, unless `checksum` is given, the body's MD5. A
        // wrong checksum lets a test see a complete transfer end in DownloadError.
        const std::string entry = ResourceEntry(sku, "2.0", server.Url("/files/" + sku + "/" + name),
                                                "\"size\": " + std::to_string(size) + ", \"checksum\": \"" +
                                                    (checksum.empty() ? Md5(body) : checksum) + "\"");
        // Only this SKU's description path is served, so each product is described by its own
        // request.
        server.ServeBody(ResourcesPath("soft", sku), ResourcesAnswer({entry}));
        // The assertion below relies on AddProduct having fetched and applied the description
        // before it returns. The product moves from installed 1.0 to latest 2.0, which is
        // UpdateNeeded.
        manager->AddProduct(Soft(sku), "1.0", "");
        ASSERT_EQ(UpdateNeeded, StateOf(*manager, Soft(sku)));
    }

    // Ticks the manager through TickUntil until the product reaches `state`. Returns false if the
    // timeout of 10 s by default passes first, which the callers turn into a failed assertion.
    bool TickUntilState(const std::string& sku, int state, int timeoutMs = 10000)
    {
        return TickUntil(
            *manager, [&] { return StateOf(*manager, Soft(sku)) == state; }, timeoutMs);
    }

    // SKUs of the download queue in queue order. The front entry is the one allowed to run.
    std::vector<std::string> QueueKeys() const
    {
        std::vector<std::string> keys;
        for (const DownloadRequest& r : manager->GetDownloadQueue())
            keys.push_back(r.key.first);
        return keys;
    }

    // First: the logger is replaced only while no other thread uses it.
    TestSupport::LogCapture log;
    // Members are destroyed in reverse order: events and manager first, then server, files and
    // folder, and the log capture last.
    DownloadFolderGuard folder;
    TestSupport::TempDir files;
    // Declared before `manager`, so even a manager left set by a test is destroyed while its
    // server still answers.
    LoopbackServer server;
    std::unique_ptr<UpdateManager::UpdateManager> manager;
    std::unique_ptr<EventRecorder> events;
};

} // namespace

// ---- the information request ---------------------------------------------

TEST_F(ManagerWithServer, OneRequestPerTypeWithTheHeadersAndEntriesMatchedByIdThenSku)
{
    // Checks one description request per product type, the headers sent with it, and how answer
    // entries are matched to products.
    Make(0);
    // These headers must appear on every description request, which the loop over the requests
    // below checks.
    manager->SetRequestHeaders({{"X-Affinity-Hd", "staging"}});
    // C is in the catalogue but not part of the request.
    ProductDescriptor c(Soft("C"), "C", "1.0", "");
    // C is left out of the request. Even so, the soft answer below carries an entry for C, and its
    // 2.2 is applied because C is in the catalogue.
    c.getResources = false;
    manager->AddProduct(c);

    server.ServeBody(ResourcesPath("firmware", "F"), ResourcesAnswer({ResourceEntry("F", "3.0", "http://h/F.bin")}));
    // "A%3BB" is "A;B" with the semicolon encoded, as the manager sends the joined SKUs.
    server.ServeBody(ResourcesPath("soft", "A%3BB"),
                     ResourcesAnswer({
                         ResourceEntry("A", "2.0", "http://h/A.dmg"),
                         // product_id names B: it wins over the product_sku.
                         ResourceEntry("Z", "2.1", "http://h/B.dmg", "\"product_id\": \"B\""),
                         ResourceEntry("C", "2.2", "http://h/C.dmg"), ResourceEntry("Q", "9.0", "http://h/Q.dmg"),
                         "{\"version\": \"1.0\"}",                         // neither key: skipped
                         "{\"product_sku\": \"A\", \"version\": \"3.0\"}", // no permalink: invalid
                     }));
    std::vector<ProductDescriptor> descriptors{ProductDescriptor(Soft("A"), "A", "1.0", ""),
                                               ProductDescriptor(ProductKey("F", "firmware"), "F", "1.0", ""),
                                               ProductDescriptor(Soft("B"), "B", "1.0", "")};
    // A and B are soft and F is firmware, which gives two types and therefore two requests.
    manager->ProcessProductInfo(descriptors);

    const auto requests = server.Requests();
    // The firmware request comes before the soft one, in the order the targets are checked.
    ASSERT_EQ(2u, requests.size());
    // One request per type, the SKUs of a type joined by ";" (sent encoded).
    EXPECT_EQ("/api/resources/firmware/F/mac/latest", requests[0].target);
    EXPECT_EQ("/api/resources/soft/A%3BB/mac/latest", requests[1].target);
    for (const auto& r : requests)
        EXPECT_EQ("staging", r.Header("X-Affinity-Hd"));

    EXPECT_EQ("2.0", manager->GetProductInfo(Soft("A")).info.latestVersion);
    EXPECT_EQ("2.1", manager->GetProductInfo(Soft("B")).info.latestVersion);
    // B's entry was matched through product_id, so serverSku keeps the entry's own product_sku,
    // "Z".
    EXPECT_EQ("Z", manager->GetProductInfo(Soft("B")).info.serverSku);
    EXPECT_EQ("2.2", manager->GetProductInfo(Soft("C")).info.latestVersion);
    EXPECT_EQ("3.0", manager->GetProductInfo(ProductKey("F", "firmware")).info.latestVersion);
    // Q names no product in the catalogue. It is reported once, with its empty product_id shown on
    // its own line.
    EXPECT_TRUE(log.Contains("Server gave an unknown sku/product_id: \n[LOG] ## sku = Q\n[LOG] ## product_id = \n"));
    EXPECT_EQ(1u, Count(log.All(), "Server gave an unknown"));
    // A's second entry has no permalink. It is reported as invalid once, while A keeps the 2.0
    // from its valid entry.
    EXPECT_TRUE(log.Contains(" Could not get product information for A: invalid description data"));
    EXPECT_EQ(1u, Count(log.All(), "invalid description data"));
}

// A bad answer for one type does not stop the request for the next type. A server that cannot be
// reached stops the whole pass.
TEST_F(ManagerWithServer, InvalidAnswerGoesOnUnreachableServerStops)
{
    std::vector<ProductDescriptor> descriptors{ProductDescriptor(Soft("A"), "A", "1.0", ""),
                                               ProductDescriptor(ProductKey("F", "firmware"), "F", "1.0", "")};
    {
        Make(0);
        // The firmware answer cannot be parsed. The soft request is still made and applied, which
        // the two requests and A's 2.0 below show.
        server.ServeBody(ResourcesPath("firmware", "F"), "this is not json");
        server.ServeBody(ResourcesPath("soft", "A"), ResourcesAnswer({ResourceEntry("A", "2.0", "http://h/A")}));
        manager->ProcessProductInfo(descriptors);
        EXPECT_EQ(2u, server.Requests().size());
        EXPECT_TRUE(log.Contains(" Could not get product information for F: invalid response (no response or "
                                 "invalid json format\n"));
        EXPECT_EQ("2.0", manager->GetProductInfo(Soft("A")).info.latestVersion);
    }
    {
        // NoServer gives an address where no one answers, so the first request fails to connect.
        UpdateManager::UpdateManager unreachable("", NoServer, PlatformMac, 0);
        unreachable.ProcessProductInfo(descriptors);
        EXPECT_EQ(1u, Count(log.All(), " Could not connect to resources server."));
        // Exactly one connection error shows that the loop gave up after the first type.
        EXPECT_EQ(1u, Count(log.All(), "Error connecting to ")); // the second type is not asked
        // The merge stays: both products are in the catalogue, undescribed.
        EXPECT_EQ("", unreachable.GetProductInfo(Soft("A")).info.latestVersion);
        EXPECT_EQ(2u, unreachable.GetProducts().size());
    }
}

// ---- the tick ----------------------------------------------------------------

TEST_F(ManagerWithServer, CompletedDownloadWritesTheConfirmFileThenIsAvailable)
{
    Make(0);
    Publish("A", 200000);
    // Take drops the events of Publish, so only the download's events are checked below.
    events->Take();
    std::vector<int> statesSeenWithConfirm;
    // Records a product's state only once the confirm file exists. The single InstallerAvailable
    // expected below shows that the file is written before that change is announced and not before
    // any earlier one.
    events->onChanged = [&](const ProductChangedEvent& e) {
        if (fs::exists(InDownloadFolder("A.bin.confirm")))
            statesSeenWithConfirm.push_back(StateOf(*manager, e.key));
    };
    // Force is used so the download starts whatever is on disk.
    ASSERT_TRUE(manager->LaunchDownload(Soft("A"), DownloadFlagForce));
    EXPECT_EQ(DownloadInProgress, StateOf(*manager, Soft("A")));
    struct stat st = {};
    ASSERT_EQ(0, ::stat(DownloadFolderPath, &st));
    // Launching creates the download folder readable only by its owner, mode 0700.
    EXPECT_EQ(0700u, st.st_mode & 0777);

    ASSERT_TRUE(TickUntilState("A", InstallerAvailable));
    const auto changed = events->Of("changed");
    // The whole download is announced as exactly one change event.
    EXPECT_EQ((std::vector<std::string>{"changed A s=8"}), changed);
    EXPECT_EQ(std::vector<int>{InstallerAvailable}, statesSeenWithConfirm);
    const auto all = events->Events();
    ASSERT_GE(all.size(), 2u);
    // The progress event just before the change is the only one with f=1, and its value is 100.
    // All earlier progress events have f=0.
    EXPECT_EQ("progress A f=1 i=0", all[all.size() - 2]);
    EXPECT_EQ(100.0, events->progressValues.back());
    for (std::size_t i = 0; i + 2 < all.size(); ++i)
        EXPECT_EQ("progress A f=0 i=0", all[i]);
    // A's seed is '5', as traced in Publish, so the file on disk is the served body byte for byte.
    EXPECT_EQ(Content(200000, '5'), TestSupport::ReadFile(InDownloadFolder("A.bin")));

    // Nothing more happens until someone acts.
    events->Take();
    manager->Update();
    // A tick with nothing running emits no event, so an available installer is not announced
    // again.
    EXPECT_TRUE(events->Events().empty());

    // Available without force: refused; forced: deleted and downloaded again.
    EXPECT_FALSE(manager->LaunchDownload(Soft("A"), 0));
    // Without force, a second launch is refused and logged with the current state.
    EXPECT_TRUE(log.Contains(" Attempt to launch download for A (soft/A) but status is installer available"));
    EXPECT_TRUE(manager->LaunchDownload(Soft("A"), DownloadFlagForce));
    // A forced launch deletes the confirm file before downloading again. Once the download has
    // restarted, a plain launch is refused because it is in progress.
    EXPECT_FALSE(fs::exists(InDownloadFolder("A.bin.confirm")));
    EXPECT_FALSE(manager->LaunchDownload(Soft("A"), 0));
    EXPECT_TRUE(log.Contains("but status is download in progress"));
    ASSERT_TRUE(TickUntilState("A", InstallerAvailable));
}

TEST_F(ManagerWithServer, FailedInterruptedAndStoppedDownloads)
{
    Make(0);
    // The declared checksum is not the body's MD5, so the transfer completes but verification
    // fails.
    Publish("F", 1000, {}, "0123456789abcdef0123456789abcdef"); // wrong checksum
    LoopbackServer::Reply cut;
    cut.cutAfter = 100000;
    // The server drops the connection after 100000 of the 300000 bytes.
    cut.cut = LoopbackServer::Cut::Abrupt;
    Publish("I", 300000, cut);
    // 64 MiB is large enough that the download is still running when it is stopped further down.
    Publish("S", 64 << 20);
    events->Take();

    ASSERT_TRUE(manager->LaunchDownload(Soft("F"), 0));
    ASSERT_TRUE(TickUntilState("F", DownloadError));
    // Only the final change to an error is announced. Every progress event before it has f=0.
    EXPECT_EQ((std::vector<std::string>{"changed F s=7"}), events->Of("changed"));
    for (const std::string& e : events->Of("progress"))
        EXPECT_EQ("progress F f=0 i=0", e);
    events->Take();

    ASSERT_TRUE(manager->LaunchDownload(Soft("I"), 0));
    ASSERT_TRUE(TickUntilState("I", DownloadInterrupted));
    auto all = events->Take();
    ASSERT_GE(all.size(), 2u);
    // The interruption is reported by a progress event with i=1, followed by the change.
    EXPECT_EQ("progress I f=0 i=1", all[all.size() - 2]);
    EXPECT_EQ("changed I s=6", all.back());
    // Stopping an interrupted download pauses it.
    EXPECT_TRUE(manager->StopDownload(Soft("I")));
    // Stopping an interrupted download moves it to DownloadPaused. Stopping it again still
    // succeeds, since its task has already ended.
    EXPECT_EQ(DownloadPaused, StateOf(*manager, Soft("I")));
    EXPECT_TRUE(manager->StopDownload(Soft("I"))); // the task was awaited already
    // The partial file is resumed and verified.
    server.ServeFile("/files/I/I.bin", files / "I/I.bin");
    // The whole file is served now. The partial file is resumed and must verify against the
    // declared MD5.
    ASSERT_TRUE(manager->LaunchDownload(Soft("I"), 0));
    ASSERT_TRUE(TickUntilState("I", InstallerAvailable));
    // I's seed is '3' (73 % 10), so the resumed file must equal the full body.
    EXPECT_EQ(Content(300000, '3'), TestSupport::ReadFile(InDownloadFolder("I.bin")));
    events->Take();

    ASSERT_TRUE(manager->LaunchDownload(Soft("S"), 0));
    EXPECT_TRUE(manager->StopDownload(Soft("S")));
    // StopDownload does not change the state itself. The next Update reports a progress event and
    // the change to paused.
    EXPECT_EQ(DownloadInProgress, StateOf(*manager, Soft("S"))); // the tick reports it
    manager->Update();
    EXPECT_EQ((std::vector<std::string>{"progress S f=0 i=0", "changed S s=5"}), events->Take());
    // Stopping keeps the bytes already received on disk.
    EXPECT_TRUE(fs::exists(InDownloadFolder("S.bin"))); // the partial file stays
}

TEST_F(ManagerWithServer, ListenersCallingBackDuringTheTick)
{
    Make(0);
    LoopbackServer::Reply cut;
    cut.cutAfter = 100000;
    cut.cut = LoopbackServer::Cut::Abrupt;
    // A is cut after 100000 bytes so that it becomes interrupted during a tick.
    Publish("A", 300000, cut);
    Publish("B", 1000);
    events->Take();

    // As the window does: relaunch an interrupted download, cancel an
    // available installer.
    int relaunches = 0;
    // The listener calls back into the manager from inside the tick. It relaunches A on its first
    // interruption only, and cancels B once B's installer is available.
    events->onChanged = [&](const ProductChangedEvent& e) {
        const int state = StateOf(*manager, e.key);
        if (state == DownloadInterrupted && relaunches++ == 0)
        {
            EXPECT_TRUE(manager->LaunchDownload(e.key, 0));
        }
        if (state == InstallerAvailable && e.key.first == "B")
        {
            EXPECT_TRUE(manager->CancelDownload(e.key));
        }
    };
    ASSERT_TRUE(manager->LaunchDownload(Soft("A"), 0));
    ASSERT_TRUE(manager->LaunchDownload(Soft("B"), 0));
    // Ticks until the listener has relaunched A.
    ASSERT_TRUE(TickUntil(*manager, [&] { return relaunches > 0; }));
    // The turn reported DownloadInProgress -> DownloadInterrupted; the
    // listener made it DownloadInProgress again, which the tick does not
    // report as a change.
    EXPECT_EQ(DownloadInProgress, StateOf(*manager, Soft("A")));
    // Waits until B's change has been seen and the cancel has brought B back to UpdateNeeded.
    ASSERT_TRUE(TickUntil(
        *manager, [&] { return !events->Of("changed B").empty() && StateOf(*manager, Soft("B")) == UpdateNeeded; }));
    // The cancel made from inside the listener is not announced as a second change for B.
    EXPECT_EQ((std::vector<std::string>{"changed B s=8"}), events->Of("changed B"));
    // The cancel removed B's installer and its confirm file.
    EXPECT_FALSE(fs::exists(InDownloadFolder("B.bin")));
    EXPECT_FALSE(fs::exists(InDownloadFolder("B.bin.confirm")));
    const auto changedA = events->Of("changed A");
    ASSERT_FALSE(changedA.empty());
    // A's first change announced its interruption. The relaunch that followed was not announced as
    // another change.
    EXPECT_EQ("changed A s=6", changedA.front());
}

TEST_F(ManagerWithServer, ListenerExceptionCostsOnlyThatProductItsDownload)
{
    Make(0);
    Publish("A", 64 << 20);
    Publish("B", 1000);
    // Throws from the progress listener, but only for A's events.
    struct Thrower : IEventListener<DownloadProgressEvent>
    {
        void OnEvent(const DownloadProgressEvent& e) override
        {
            if (e.key.first == "A")
                throw std::runtime_error("listener broke");
        }
    } thrower;
    // The manager has one event source per event type, so the cast picks the progress source to
    // register the listener on.
    static_cast<EventSource<DownloadProgressEvent>&>(*manager).AddListener(&thrower);
    ASSERT_TRUE(manager->LaunchDownload(Soft("A"), 0));
    ASSERT_TRUE(manager->LaunchDownload(Soft("B"), 0));
    // The exception must not leave the tick. It costs A its download, while B completes.
    EXPECT_NO_THROW(TickUntil(*manager, [&] {
        return StateOf(*manager, Soft("A")) == DownloadError && StateOf(*manager, Soft("B")) == InstallerAvailable;
    }));
    static_cast<EventSource<DownloadProgressEvent>&>(*manager).RemoveListener(&thrower);
    EXPECT_EQ(DownloadError, StateOf(*manager, Soft("A")));
    EXPECT_EQ(InstallerAvailable, StateOf(*manager, Soft("B")));
    // The failure is logged with the listener's message, and A gets exactly one change event.
    EXPECT_TRUE(log.Contains("Update of product A (soft) failed: listener broke"));
    EXPECT_EQ(1u, events->Of("changed A s=7").size());
}

TEST_F(ManagerWithServer, UnwritableConfirmFileIsADownloadError)
{
    Make(0);
    Publish("A", 1000);
    ASSERT_TRUE(manager->LaunchDownload(Soft("A"), 0));
    // A directory takes the confirm file's place, so writing the confirm file fails once the
    // transfer ends.
    fs::create_directory(InDownloadFolder("A.bin.confirm"));
    ASSERT_TRUE(TickUntilState("A", DownloadError));
    // The refusal names the installer and the reason the confirm file could not be written.
    EXPECT_TRUE(log.Contains("Refusing downloaded installer \"" + InDownloadFolder("A.bin") +
                             "\": confirm file: it is not a regular file"));
    // Later ticks leave the product in DownloadError rather than retrying.
    manager->Update(); // later ticks leave it there
    EXPECT_EQ(DownloadError, StateOf(*manager, Soft("A")));
}

// ---- download control ----------------------------------------------------------

// A signed address with a query of 1,500 characters: its installer gets a
// file whose name and confirm file fit in a file name; it is downloaded,
// interrupted, resumed into the same file and verified; the next
// description of the same address keeps it; and the log names the file as
// it is (its '&' not doubled).
TEST_F(ManagerWithServer, ALongSignedAddressIsDownloadedVerifiedAndResumed)
{
    Make(0);
    // The "download" log lines at Info level are kept, so the per-launch lines can be counted at
    // the end.
    Logger().SetThreshold("download", LogLevel::Info);
    std::string query;
    // Builds the query from pieces like "k000=Sig…" for i = 0 and "&k001=Sig…" for i = 1.
    // substr(1) keeps the last three digits of 1000 + i. The loop stops at 1500 characters or
    // more, and the string is then cut to exactly 1500.
    for (int i = 0; query.size() < 1500; ++i)
        query += (i > 0 ? "&k" : "k") + std::to_string(1000 + i).substr(1) + "=Sig0123456789abcdefXYZ";
    query.resize(1500);
    const std::string path = "/files/L/Setup.zip";
    const std::string body = Content(300000, 'L');
    LoopbackServer::Reply cut;
    cut.body = body;
    cut.cutAfter = 100000;
    cut.cut = LoopbackServer::Cut::Abrupt;
    // The first serving of the file is cut after 100000 bytes, so the download is interrupted.
    server.Serve(path, cut);
    const std::string permalink = server.Url(path) + "?" + query;
    const std::string entry = ResourceEntry(
        "L", "2.0", permalink, "\"size\": " + std::to_string(body.size()) + ", \"checksum\": \"" + Md5(body) + "\"");
    server.ServeBody(ResourcesPath("soft", "L"), ResourcesAnswer({entry}));
    manager->AddProduct(Soft("L"), "1.0", "");
    ASSERT_EQ(UpdateNeeded, StateOf(*manager, Soft("L")));

    const std::string installer = manager->GetProductInfo(Soft("L")).installer.GetPath();
    // The product's installer path is the one the manager derives from the permalink.
    EXPECT_EQ(manager->GetInstallerPath(permalink).string(), installer);
    const std::string name = fs::path(installer).filename().string();
    // The installer name plus the confirm suffix fits within a 255-byte file name, even though the
    // query is 1500 characters long.
    EXPECT_LE(name.size() + std::strlen(ConfirmFileSuffix), 255u) << name;
    // The derived name keeps the ".zip" extension of the address's path.
    EXPECT_EQ(".zip", name.substr(name.size() - 4));

    ASSERT_TRUE(manager->LaunchDownload(Soft("L"), DownloadFlagForce));
    ASSERT_TRUE(TickUntilState("L", DownloadInterrupted)) << log.All();
    const std::int64_t partial = static_cast<std::int64_t>(fs::file_size(installer));
    // More than 32768 bytes have arrived, and no more than the 100000 bytes that were sent.
    EXPECT_GT(partial, 32768);
    EXPECT_LE(partial, 100000);

    // The same description again: the record keeps its file.
    ASSERT_TRUE(manager->UpdateProduct(Soft("L")));
    // Describing the same address again keeps the record's installer path and its interrupted
    // state.
    EXPECT_EQ(installer, manager->GetProductInfo(Soft("L")).installer.GetPath());
    EXPECT_EQ(DownloadInterrupted, StateOf(*manager, Soft("L")));

    LoopbackServer::Reply whole;
    whole.body = body;
    server.Serve(path, whole);
    // The whole body is served now, so the relaunch resumes into the same file.
    ASSERT_TRUE(manager->LaunchDownload(Soft("L"), 0));
    ASSERT_TRUE(TickUntilState("L", InstallerAvailable)) << log.All();
    EXPECT_TRUE(TestSupport::ReadFile(installer) == body);
    EXPECT_TRUE(fs::exists(installer + ConfirmFileSuffix));
    std::vector<LoopbackServer::Request> downloads;
    for (const auto& r : server.Requests())
        if (r.target.rfind(path, 0) == 0)
            downloads.push_back(r);
    ASSERT_EQ(downloads.size(), 2u);
    for (const auto& r : downloads)
        EXPECT_TRUE(r.target == path + "?" + query) << r.target;
    // The resumed request starts 32768 bytes before the end of the partial file. For example, a
    // partial file of 100000 bytes gives "bytes=67232-".
    EXPECT_EQ(downloads[1].Header("Range"), "bytes=" + std::to_string(partial - 32768) + "-");

    // Another description after completion leaves the product InstallerAvailable.
    ASSERT_TRUE(manager->UpdateProduct(Soft("L")));
    EXPECT_EQ(InstallerAvailable, StateOf(*manager, Soft("L")));
    // Each launch logs the installer path with the expected size, so two launches give two lines.
    // The completion is logged once.
    EXPECT_EQ(Count(log.All(), " -> \"" + installer + "\" (expected size: 300000"), 2u) << log.All();
    EXPECT_EQ(Count(log.All(), "Download complete (\"" + installer + "\")"), 1u);
}

TEST_F(ManagerWithServer, CancelDeletesInstallerAndConfirmFile)
{
    Make(0);
    Publish("A", 1000);
    // Cancelling with nothing on disk succeeds and leaves the state as it was.
    EXPECT_TRUE(manager->CancelDownload(Soft("A"))); // nothing on disk yet
    EXPECT_EQ(UpdateNeeded, StateOf(*manager, Soft("A")));
    ASSERT_TRUE(manager->LaunchDownload(Soft("A"), 0));
    ASSERT_TRUE(TickUntilState("A", InstallerAvailable));
    ASSERT_TRUE(fs::exists(InDownloadFolder("A.bin.confirm")));
    EXPECT_TRUE(manager->CancelDownload(Soft("A")));
    EXPECT_FALSE(fs::exists(InDownloadFolder("A.bin")));
    EXPECT_FALSE(fs::exists(InDownloadFolder("A.bin.confirm")));
    // Cancelling removes only the files, not the download folder.
    EXPECT_TRUE(fs::is_directory(DownloadFolderPath));
    EXPECT_EQ(UpdateNeeded, StateOf(*manager, Soft("A")));

    // Every operation on a product missing from the catalogue returns false and logs which call
    // could not find it.
    EXPECT_FALSE(manager->CancelDownload(Soft("X")));
    EXPECT_FALSE(manager->LaunchDownload(Soft("X"), 0));
    EXPECT_FALSE(manager->LaunchInstall(Soft("X"), true, "", ""));
    EXPECT_TRUE(log.Contains("Could not find product info for X while stopping download"));
    EXPECT_TRUE(log.Contains("Could not find product info for X while launching download"));
    EXPECT_TRUE(log.Contains("Could not find product info for X while launching install"));
}

TEST_F(ManagerWithServer, LaunchInstallNeedsAnAvailableInstaller)
{
    Make(0);
    Publish("A", 1000);
    // Before a download, no installer is available, so the launch is refused.
    EXPECT_FALSE(manager->LaunchInstall(Soft("A"), true, "", ""));
    EXPECT_TRUE(log.Contains("Attempt to launch installer for A (A) but installer is not available."));
    // GetProductInfo returns the stored entry, so this set install folder becomes the installer's
    // zip destination below.
    manager->GetProductInfo(Soft("A")).info.installFolder = "/opt/a";
    ASSERT_TRUE(manager->LaunchDownload(Soft("A"), 0));
    ASSERT_TRUE(TickUntilState("A", InstallerAvailable));

    // A successful launch puts the installer into InstallerStart with the given silent flag and
    // arguments.
    EXPECT_TRUE(manager->LaunchInstall(Soft("A"), true, "--quiet", ""));
    const Installer& installer = manager->GetProductInfo(Soft("A")).installer;
    EXPECT_EQ(InstallerStart, installer.GetState());
    EXPECT_TRUE(installer.IsSilent());
    EXPECT_EQ("--quiet", installer.GetArguments());
    EXPECT_EQ("/opt/a", installer.GetZipDestination());
    // A second launch while the first is pending is refused.
    EXPECT_FALSE(manager->LaunchInstall(Soft("A"), false, "", "/elsewhere"));
}

TEST_F(ManagerWithServer, QueueRunsOneDownloadAtATime)
{
    // Mode 1 runs queued downloads one at a time.
    Make(1);
    Publish("A", 200000);
    Publish("B", 1000);
    Publish("C", 1000);
    ASSERT_TRUE(manager->LaunchDownload(Soft("A"), 0));
    ASSERT_TRUE(manager->LaunchDownload(Soft("B"), 0));
    // BypassQueue starts C at once, and C never enters the queue.
    ASSERT_TRUE(manager->LaunchDownload(Soft("C"), DownloadFlagBypassQueue));
    EXPECT_EQ(DownloadInProgress, StateOf(*manager, Soft("A")));
    EXPECT_EQ(WaitingForOtherDownloads, StateOf(*manager, Soft("B")));
    EXPECT_EQ(DownloadInProgress, StateOf(*manager, Soft("C")));
    EXPECT_EQ((std::vector<std::string>{"A", "B"}), QueueKeys());
    // Queued again: keeps its place.
    ASSERT_TRUE(manager->LaunchDownload(Soft("B"), DownloadFlagForce));
    // A forced relaunch of B, which is already queued, keeps B in its place.
    EXPECT_EQ((std::vector<std::string>{"A", "B"}), QueueKeys());

    // B waits at every tick while A runs; when A completes, its request goes
    // and B starts in the same tick.
    bool bLeftTheQueueEarly = false;
    // Checks, at every tick, that B stays WaitingForOtherDownloads for as long as A is unfinished.
    ASSERT_TRUE(TickUntil(*manager, [&] {
        const int a = StateOf(*manager, Soft("A"));
        bLeftTheQueueEarly |= a != InstallerAvailable && StateOf(*manager, Soft("B")) != WaitingForOtherDownloads;
        return a == InstallerAvailable;
    }));
    EXPECT_FALSE(bLeftTheQueueEarly);
    // A's completion removed its request, and B has left the waiting state in the same tick.
    EXPECT_EQ((std::vector<std::string>{"B"}), QueueKeys());
    EXPECT_NE(WaitingForOtherDownloads, StateOf(*manager, Soft("B")));
    ASSERT_TRUE(TickUntilState("B", InstallerAvailable));
    EXPECT_TRUE(QueueKeys().empty());
    // C ran beside the queue, so it may end before or after B.
    EXPECT_TRUE(TickUntilState("C", InstallerAvailable));
}

TEST_F(ManagerWithServer, QueueFrontStopsTheRunningDownload)
{
    Make(1);
    // A's 64 MiB is still running when B jumps the queue.
    Publish("A", 64 << 20);
    Publish("B", 1000);
    Publish("C", 1000);
    ASSERT_TRUE(manager->LaunchDownload(Soft("A"), 0));
    ASSERT_TRUE(manager->LaunchDownload(Soft("C"), 0));
    // QueueFront puts B's request before the running A and starts B at once.
    ASSERT_TRUE(manager->LaunchDownload(Soft("B"), DownloadFlagQueueFront));
    EXPECT_EQ((std::vector<std::string>{"B", "A", "C"}), QueueKeys());
    EXPECT_EQ(DownloadInProgress, StateOf(*manager, Soft("B")));
    manager->Update();
    // The next tick pauses A, the download that lost the front.
    EXPECT_EQ(DownloadPaused, StateOf(*manager, Soft("A")));
    // B completes and A, the new front, goes on with its stored flags.
    ASSERT_TRUE(TickUntilState("B", InstallerAvailable, 20000));
    EXPECT_EQ((std::vector<std::string>{"A", "C"}), QueueKeys());
    EXPECT_EQ(DownloadInProgress, StateOf(*manager, Soft("A")));
    EXPECT_EQ(WaitingForOtherDownloads, StateOf(*manager, Soft("C")));

    // Forcing the front product cancels its request (C starts) and then
    // downloads it outside the queue.
    ASSERT_TRUE(manager->LaunchDownload(Soft("A"), DownloadFlagForce));
    // The forced launch removed A's request, so C became the front and started, and A runs outside
    // the queue.
    EXPECT_EQ((std::vector<std::string>{"C"}), QueueKeys());
    EXPECT_EQ(DownloadInProgress, StateOf(*manager, Soft("C")));
    EXPECT_EQ(DownloadInProgress, StateOf(*manager, Soft("A")));
    // Stops A's 64 MiB transfer. Destroying the manager waits for running downloads, as a later
    // test shows.
    EXPECT_TRUE(manager->StopDownload(Soft("A")));
}

TEST_F(ManagerWithServer, FailedDownloadBehindTheFrontOnlyLeavesTheQueue)
{
    Make(1);
    Publish("A", 64 << 20);
    Publish("B", 1000, {}, "0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(manager->LaunchDownload(Soft("A"), 0));
    ASSERT_TRUE(manager->LaunchDownload(Soft("B"), 0));
    // B is queued behind A and also started beside it through BypassQueue.
    ASSERT_TRUE(manager->LaunchDownload(Soft("B"), DownloadFlagBypassQueue)); // runs beside A
    ASSERT_TRUE(TickUntilState("B", DownloadError));
    // B's failure removes only B's request. A keeps the front and keeps running.
    EXPECT_EQ((std::vector<std::string>{"A"}), QueueKeys());
    EXPECT_EQ(DownloadInProgress, StateOf(*manager, Soft("A")));
}

// ---- the download folder's guards -------------------------------------------

TEST_F(ManagerWithServer, UnusableInstallerNamesAreRefused)
{
    Make(0);
    fs::create_directory(DownloadFolderPath);
    // Permalinks that end in a path with no usable file name. Each gets its own SKU from the
    // tail's length: N1, N2, N3.
    for (const char* tail : {"/", "/.", "/.."})
    {
        SCOPED_TRACE(tail);
        const std::string sku = std::string("N") + std::to_string(std::string(tail).size());
        server.ServeBody(ResourcesPath("soft", sku),
                         ResourcesAnswer({ResourceEntry(sku, "2.0", server.Url("/files" + std::string(tail)))}));
        manager->AddProduct(Soft(sku), "1.0", "");
        // Even a forced launch is refused before any request is made.
        EXPECT_FALSE(manager->LaunchDownload(Soft(sku), DownloadFlagForce));
        EXPECT_TRUE(log.Contains(" Refusing download for " + sku + " (soft/" + sku + "): the installer path "));
        // Cancelling such a product succeeds and removes neither the download folder nor /tmp.
        EXPECT_TRUE(manager->CancelDownload(Soft(sku)));
        EXPECT_TRUE(fs::is_directory(DownloadFolderPath));
        EXPECT_TRUE(fs::is_directory("/tmp"));
    }
}

namespace
{

// One control byte to put into an installer name.
struct ControlByteCase
{
    const char* name;
    const char* escaped; // the byte as the description's JSON writes it
};

// Names each case in gtest output by its name instead of its bytes.
void PrintTo(const ControlByteCase& c, std::ostream* os)
{
    *os << c.name;
}

class ManagerControlByteNames : public ManagerWithServer, public ::testing::WithParamInterface<ControlByteCase>
{};

} // namespace

// The system ends a path at a NUL: "Product.zip\0.dmg" and its confirm file
// would both be "Product.zip". A name holding any control byte goes the way
// of one that names no file, as a permalink ending in "/" does: the same
// states and refusals, no request, nothing in the folder written or removed.
TEST_P(ManagerControlByteNames, PermalinkIsRefusedLikeOneEndingInASlash)
{
    // Product.zip and its confirm file are written first. They must stay untouched by everything
    // below.
    const ControlByteCase& c = GetParam();
    Make(0);
    fs::create_directory(DownloadFolderPath);
    const std::string installer = Content(1000, 'p');
    const std::string confirm = "{\"size\": \"1000\", \"checksum\": \"\", \"extension\": \".zip\"}";
    std::ofstream(InDownloadFolder("Product.zip"), std::ios::binary) << installer;
    std::ofstream(InDownloadFolder("Product.zip.confirm"), std::ios::binary) << confirm;

    const ProductKey refused = Soft("P");
    const ProductKey slash = Soft("S");
    // The permalink is "/files/Product.zip", then the control byte as a JSON escape, then ".dmg".
    // The parsed address therefore holds the raw byte.
    server.ServeBody(ResourcesPath("soft", "P"),
                     ResourcesAnswer({ResourceEntry("P", "2.0", server.Url("/files/Product.zip") + c.escaped + ".dmg",
                                                    "\"size\": 1000")}));
    // S ends in "/", the reference case that names no file.
    server.ServeBody(ResourcesPath("soft", "S"), ResourcesAnswer({ResourceEntry("S", "2.0", server.Url("/files/"))}));
    manager->AddProduct(refused, "1.0", "");
    manager->AddProduct(slash, "1.0", "");
    // The description was applied, so any refusal comes from the name and not from a missing
    // answer.
    ASSERT_EQ("2.0", manager->GetProductInfo(refused).info.latestVersion); // the answer was read
    // The refused product must match the slash product's state at every step: UpdateNeeded.
    auto sameState = [&] {
        EXPECT_EQ(UpdateNeeded, StateOf(*manager, slash));
        EXPECT_EQ(StateOf(*manager, slash), StateOf(*manager, refused));
    };
    sameState();

    // Both plain and forced launches are refused for both products.
    for (const int flags : {0, DownloadFlagForce})
    {
        EXPECT_FALSE(manager->LaunchDownload(slash, flags));
        EXPECT_FALSE(manager->LaunchDownload(refused, flags));
        sameState();
    }
    // Each product logs one refusal per launch, which makes two each.
    EXPECT_EQ(2u, Count(log.All(), " Refusing download for S (soft/S): the installer path "));
    EXPECT_EQ(2u, Count(log.All(), " Refusing download for P (soft/P): the installer path "));
    EXPECT_TRUE(manager->CancelDownload(slash));
    EXPECT_TRUE(manager->CancelDownload(refused));
    sameState();
    // Once for the forced launch, once for the cancel.
    EXPECT_EQ(2u, Count(log.All(), "Not removing \"" + std::string(DownloadFolderPath) + "\": not a file inside "));
    // Both removals refuse to touch the existing Product.zip.
    EXPECT_EQ(2u, Count(log.All(), "Not removing \"" + InDownloadFolder("Product.zip")));
    // Ticks do not change the refused products.
    for (int tick = 0; tick < 3; ++tick)
        manager->Update();
    sameState();

    // No installer was ever requested from the server.
    for (const auto& request : server.Requests())
        EXPECT_EQ(std::string::npos, request.target.find("/files/")) << request.target;
    std::vector<std::string> names;
    // The folder still holds only the two files written at the start, with their original
    // contents.
    for (const auto& file : fs::directory_iterator(DownloadFolderPath))
        names.push_back(file.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"Product.zip", "Product.zip.confirm"}), names);
    EXPECT_EQ(installer, TestSupport::ReadFile(InDownloadFolder("Product.zip")));
    EXPECT_EQ(confirm, TestSupport::ReadFile(InDownloadFolder("Product.zip.confirm")));
}

// One test per control byte, each named by its case.
INSTANTIATE_TEST_SUITE_P(Table, ManagerControlByteNames,
                         ::testing::Values(ControlByteCase{"nul", "\\u0000"}, ControlByteCase{"soh", "\\u0001"},
                                           ControlByteCase{"unitSeparator", "\\u001f"},
                                           ControlByteCase{"del", "\\u007f"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ManagerWithServer, FolderThatIsALinkOrSomeoneElsesIsRefused)
{
    Make(0);
    Publish("A", 1000);
    TestSupport::TempDir elsewhere;

    {
        // A download folder that is a symbolic link is refused, and nothing is written where it
        // points.
        fs::create_symlink(elsewhere.Path(), DownloadFolderPath);
        EXPECT_FALSE(manager->LaunchDownload(Soft("A"), 0));
        EXPECT_TRUE(
            log.Contains(std::string("Refusing download dir \"") + DownloadFolderPath + "\": it is a symbolic link"));
        EXPECT_FALSE(fs::exists(elsewhere / "A.bin"));
        fs::remove(DownloadFolderPath);
    }
    {
        // A planted link in our own folder is refused too.
        ASSERT_TRUE(fs::create_directory(DownloadFolderPath));
        // A link named as the installer, inside the real folder, is refused as well.
        fs::create_symlink(elsewhere / "target", InDownloadFolder("A.bin"));
        EXPECT_FALSE(manager->LaunchDownload(Soft("A"), 0));
        EXPECT_TRUE(
            log.Contains("Refusing download file \"" + InDownloadFolder("A.bin") + "\": it is a symbolic link"));
        // Cancelling removes the link itself, never what it points to.
        elsewhere.Write("target", "keep");
        // Cancelling removes the link, while the file it points to keeps "keep".
        EXPECT_TRUE(manager->CancelDownload(Soft("A")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(InDownloadFolder("A.bin"))));
        EXPECT_EQ("keep", TestSupport::ReadFile(elsewhere / "target"));
        fs::remove_all(DownloadFolderPath);
    }
    {
        // The refused file is named as it is: "&" and double quotes are not
        // doubled in the log line.
        ASSERT_TRUE(fs::create_directory(DownloadFolderPath));
        // Publishes Q with a file name holding '&' and '=', then plants a link in its place.
        Publish("Q", 1000, {}, "", "a&b=1&c.bin");
        fs::create_symlink(elsewhere / "target", InDownloadFolder("a&b=1&c.bin"));
        EXPECT_FALSE(manager->LaunchDownload(Soft("Q"), 0));
        EXPECT_TRUE(log.Contains("Refusing download file \"" + InDownloadFolder("a&b=1&c.bin") +
                                 "\": it is a symbolic link"))
            << log.All();
        fs::remove_all(DownloadFolderPath);
    }
    // Giving the folder to another user needs root, so this part runs only as root.
    if (::geteuid() == 0)
    {
        ASSERT_TRUE(fs::create_directory(DownloadFolderPath));
        // The folder now belongs to uid 12345, and the launch is refused for that reason.
        ASSERT_EQ(0, ::chown(DownloadFolderPath, 12345, 12345));
        EXPECT_FALSE(manager->LaunchDownload(Soft("A"), 0));
        EXPECT_TRUE(log.Contains(std::string("Refusing download dir \"") + DownloadFolderPath +
                                 "\": it belongs to another user"));
    }

    // A folder of ours that others could enter is narrowed and used.
    fs::remove_all(DownloadFolderPath);
    // A folder of the same user that anyone may enter (0777) is narrowed to 0700 and then used.
    ASSERT_TRUE(fs::create_directory(DownloadFolderPath));
    ::chmod(DownloadFolderPath, 0777);
    EXPECT_TRUE(manager->LaunchDownload(Soft("A"), 0));
    struct stat st = {};
    ASSERT_EQ(0, ::stat(DownloadFolderPath, &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    ASSERT_TRUE(TickUntilState("A", InstallerAvailable));
}

TEST_F(ManagerWithServer, SwappedInstallerIsNotHandedToTheInstallThread)
{
    Make(0);
    Publish("A", 1000);
    ASSERT_TRUE(manager->LaunchDownload(Soft("A"), 0));
    ASSERT_TRUE(TickUntilState("A", InstallerAvailable));
    ASSERT_TRUE(manager->LaunchInstall(Soft("A"), true, "", ""));
    // Between the launch and the hand-over the file is swapped for a link.
    TestSupport::TempDir elsewhere;
    // After LaunchInstall, the installer is moved elsewhere and a link is left in its place.
    fs::rename(InDownloadFolder("A.bin"), elsewhere / "A.bin");
    fs::create_symlink(elsewhere / "A.bin", InDownloadFolder("A.bin"));
    // The next tick checks the file before handing it over. It refuses the link and sets Error,
    // announced as the last change event.
    manager->Update();
    EXPECT_EQ(Error, StateOf(*manager, Soft("A")));
    EXPECT_TRUE(log.Contains("Refusing to install \"" + InDownloadFolder("A.bin") + "\": it is a symbolic link"));
    EXPECT_EQ("changed A s=16", events->Events().back());
}

// ---- construction, destruction, finished installs -------------------------------

TEST_F(ManagerWithServer, DestroyingTheManagerAwaitsItsDownloads)
{
    Make(0);
    Publish("A", 64 << 20);
    ASSERT_TRUE(manager->LaunchDownload(Soft("A"), 0));
    // Waits until the downloader is actually transferring.
    ASSERT_TRUE(TickUntil(*manager, [&] {
        return manager->GetProductInfo(Soft("A")).downloader->GetStatus() == DownloadStatus::Downloading;
    }));
    events.reset();
    // Destroying the manager returns only after the download task has ended.
    manager.reset(); // returns only once the task has ended
    const auto size = fs::file_size(InDownloadFolder("A.bin"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The file does not grow during the next 100 ms, so no thread is writing to it any more.
    EXPECT_EQ(size, fs::file_size(InDownloadFolder("A.bin")));
}

TEST_F(ManagerWithServer, FinishedRecordOfAnUnknownProductEndsTheCall)
{
    Make(0);
    // With an empty catalogue, the call only starts the install thread.
    manager->ProcessFinishedInstalls(); // an empty catalogue: only starts the install thread
    Installer stray;
    // An installer in UpToDate state for a product the manager does not know.
    stray.Init(ProductKey("GHOST", "soft"), "", InDownloadFolder("ghost"), "", UpToDate, "1.0", "1.0");
    // The install thread returns a request that is not an install unchanged, so the manager sees a
    // finished record for GHOST.
    InstallThread::PushRequest(&stray); // not an install: handed back as it is
    // Ticks until GHOST appears in the log. The record is logged and no "finished" event is sent.
    ASSERT_TRUE(TickUntil(*manager, [&] { return log.Contains("GHOST"); }));
    EXPECT_TRUE(log.Contains(" Could not find product information for GHOST to process completed installer"));
    EXPECT_TRUE(events->Of("finished").empty());
}

TEST_F(ManagerWithServer, AnswerWithoutResourcesHandlesNoEntry)
{
    Make(0);
    // The manager's Info lines are kept, so that only the request's own line can be checked.
    Logger().SetThreshold("update_manager", LogLevel::Info);
    // Two answers with no "resources" list: an empty object, and one whose entries sit under
    // another key.
    for (const char* answer : {"{}", "{\"other\": [{\"product_sku\": \"A\"}]}"})
    {
        SCOPED_TRACE(answer);
        server.ServeBody(ResourcesPath("soft", "A"), answer);
        const std::size_t before = log.Lines().size();
        manager->AddProduct(Soft("A"), "1.0", "");
        // With no entry, the product stays Unknown and has no latest version.
        EXPECT_EQ(Unknown, StateOf(*manager, Soft("A")));
        EXPECT_EQ("", manager->GetProductInfo(Soft("A")).info.latestVersion);
        // Only the request's own line: no entry, unknown product or invalid
        // answer is reported.
        std::vector<std::string> managerLines;
        const auto lines = log.Lines();
        for (std::size_t i = before; i < lines.size(); ++i)
        {
            // Keeps only update_manager lines logged since this round began, and takes the text
            // after the last " | ".
            if (lines[i].find("| update_manager ") != std::string::npos)
                managerLines.push_back(lines[i].substr(lines[i].rfind(" | ") + 3));
        }
        EXPECT_EQ((std::vector<std::string>{" Getting descriptions for all products\n"}), managerLines);
    }
}

// ---- sizes, failed turns and description changes ----------------------------

TEST_F(ManagerWithServer, SizeThatNoFileCanHaveIsADownloadError)
{
    // Mode 1, so H0 can also be queued behind A later in the test.
    Make(1);
    // A runs at the front of the queue; H, whose size cannot be a file's,
    // and C wait behind it.
    Publish("A", 200000);
    // C waits behind A and H0 to show that the queue moves past a refused H0.
    Publish("C", 1000);
    // Sizes that no file can have. Only the first three come with their own notes.
    const char* const sizes[] = {
        "9223372036854775808",      // 2^63: negative as a signed size
        "18446744073709551615",     // the largest unsigned value
        "\"18446744073709551616\"", // 2^64: too large even unsigned
        "99999999999999999999999999999",
    };
    int round = 0;
    for (const char* size : sizes)
    {
        SCOPED_TRACE(size);
        // Each size gets its own product: H0 to H3.
        const std::string sku = "H" + std::to_string(round++);
        server.ServeBody(ResourcesPath("soft", sku),
                         ResourcesAnswer({ResourceEntry(sku, "2.0", server.Url("/files/" + sku + ".bin"),
                                                        std::string("\"size\": ") + size)}));
        manager->AddProduct(Soft(sku), "1.0", "");
        // The description is applied, so the refusal below comes from the size alone.
        ASSERT_EQ(UpdateNeeded, StateOf(*manager, Soft(sku)));
        // Alone in the queue it is launched at once and refused.
        EXPECT_FALSE(manager->LaunchDownload(Soft(sku), DownloadFlagForce));
        // The refusal sets DownloadError and leaves no request in the queue.
        EXPECT_EQ(DownloadError, StateOf(*manager, Soft(sku)));
        EXPECT_TRUE(QueueKeys().empty());
        EXPECT_TRUE(log.Contains(" Refusing download for " + sku + " (soft/" + sku + "): the described size "));
    }

    // Queued behind A: refused when its turn comes, and C goes on.
    ASSERT_TRUE(manager->LaunchDownload(Soft("A"), 0));
    // H0 is queued between A and C.
    ASSERT_TRUE(manager->LaunchDownload(Soft("H0"), 0));
    ASSERT_TRUE(manager->LaunchDownload(Soft("C"), 0));
    EXPECT_EQ((std::vector<std::string>{"A", "H0", "C"}), QueueKeys());
    // C's completion means H0's turn has come and gone.
    ASSERT_TRUE(TickUntilState("C", InstallerAvailable));
    // When its turn came, H0 was refused and removed from the queue.
    EXPECT_EQ(DownloadError, StateOf(*manager, Soft("H0")));
    EXPECT_TRUE(QueueKeys().empty());

    // Nothing was asked for, nothing written.
    for (const auto& request : server.Requests())
        EXPECT_EQ(std::string::npos, request.target.find("/files/H")) << request.target;
    // `round` is 4 here, one for each size above. No H file exists.
    for (int i = 0; i < round; ++i)
        EXPECT_FALSE(fs::exists(InDownloadFolder("H") + std::to_string(i) + ".bin"));

    // The largest signed size is still a size: the download starts.
    LoopbackServer::Reply m;
    // M's installer file, declared with the largest signed 64-bit size.
    m.file = files.Write("M/M.bin", Content(1000, 'm'));
    server.Serve("/files/M/M.bin", m);
    server.ServeBody(
        ResourcesPath("soft", "M"),
        ResourcesAnswer({ResourceEntry("M", "2.0", server.Url("/files/M/M.bin"), "\"size\": 9223372036854775807")}));
    manager->AddProduct(Soft("M"), "1.0", "");
    // M is accepted and starts downloading. It is then cancelled.
    EXPECT_TRUE(manager->LaunchDownload(Soft("M"), DownloadFlagForce));
    EXPECT_EQ(DownloadInProgress, StateOf(*manager, Soft("M")));
    EXPECT_TRUE(manager->CancelDownload(Soft("M")));
}

TEST_F(ManagerWithServer, TurnThatThrowsAdvancesTheQueue)
{
    // `onFinished` picks whether A's listener throws on the last progress event or on a running
    // one. The other fields give A's expected outcome.
    struct Case
    {
        const char* name;
        bool onFinished; // throw on the completed download's event, else on a running one's
        int stateOfA;    // after the failed turn
        bool confirmFileOfA;
    };
    const Case cases[] = {
        {"while downloading", false, DownloadError, false},
        {"once verified", true, InstallerAvailable, true},
    };
    std::size_t failures = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case starts with an empty download folder, so A.bin.confirm from the previous case
        // cannot count.
        fs::remove_all(DownloadFolderPath);
        // The previous case ended with reset, so a new manager is made here.
        Make(1);
        LoopbackServer::Reply slow;
        // Slows A's transfer, so its running progress events reach the listener.
        if (!c.onFinished)
            slow.pieceDelayMs = 100; // "downloading" for most of a second
        Publish("A", 400000, slow);
        Publish("B", 1000);
        struct Thrower : IEventListener<DownloadProgressEvent>
        {
            bool onFinished = false;
            void OnEvent(const DownloadProgressEvent& e) override
            {
                // Throws only on A's events whose finished flag matches the case.
                if (e.key.first == "A" && e.finished == onFinished)
                    throw std::runtime_error("listener broke");
            }
        } thrower;
        thrower.onFinished = c.onFinished;
        static_cast<EventSource<DownloadProgressEvent>&>(*manager).AddListener(&thrower);
        ASSERT_TRUE(manager->LaunchDownload(Soft("A"), 0));
        ASSERT_TRUE(manager->LaunchDownload(Soft("B"), 0));
        EXPECT_EQ((std::vector<std::string>{"A", "B"}), QueueKeys());

        // B, waiting behind A, is downloaded once A's turn has failed.
        EXPECT_TRUE(TickUntilState("B", InstallerAvailable));
        // The throwing listener is removed before its object goes out of scope.
        static_cast<EventSource<DownloadProgressEvent>&>(*manager).RemoveListener(&thrower);
        EXPECT_TRUE(QueueKeys().empty());
        // A failure while running leaves DownloadError. A failure after verification keeps
        // InstallerAvailable and the confirm file.
        EXPECT_EQ(c.stateOfA, StateOf(*manager, Soft("A")));
        EXPECT_EQ(c.confirmFileOfA, fs::exists(InDownloadFolder("A.bin.confirm")));
        // The log is shared across cases, so its failure count grows by one per case.
        EXPECT_EQ(++failures, Count(log.All(), "Update of product A (soft) failed: listener broke"));
        // Recorder before manager, as in TearDown.
        events.reset();
        manager.reset();
    }
}

TEST_F(ManagerWithServer, DescriptionChangedDuringTheDownloadRefreshesTheProduct)
{
    Make(0);
    Logger().SetThreshold("update_manager", LogLevel::Info);
    LoopbackServer::Reply slow;
    // A 20 ms delay per piece keeps A running while its description changes.
    slow.pieceDelayMs = 20;
    Publish("A", 400000, slow);
    ASSERT_TRUE(manager->LaunchDownload(Soft("A"), 0));

    // While it runs the server moves the installer; a refresh takes the new
    // description but keeps the record of the download under way.
    const std::string moved = server.Url("/files/A/A-2.bin");
    // A new description moves A's installer to another address.
    server.ServeBody(ResourcesPath("soft", "A"), ResourcesAnswer({ResourceEntry("A", "2.0", moved)}));
    ASSERT_TRUE(manager->UpdateProduct(Soft("A")));
    const ProductEntry& entry = manager->GetProductInfo(Soft("A"));
    ASSERT_EQ(moved, entry.info.permalink);
    ASSERT_EQ(DownloadInProgress, StateOf(*manager, Soft("A")));
    // While the download runs, the installer keeps its old address.
    EXPECT_EQ(server.Url("/files/A/A.bin"), entry.installer.GetUrl());
    // Counts the description requests made for A.
    auto asked = [&] {
        std::size_t n = 0;
        for (const auto& request : server.Requests())
            n += request.target == ResourcesPath("soft", "A");
        return n;
    };
    const std::size_t before = asked();

    // Once complete, the tick refreshes the product: the new address is
    // taken over and its installer is not there yet.
    events->Take();
    // Ticks until A's change is announced after completion.
    ASSERT_TRUE(TickUntil(*manager, [&] { return !events->Of("changed A").empty(); }));
    // Exactly one more description request was made, by the tick's refresh.
    EXPECT_EQ(before + 1, asked());
    EXPECT_EQ(moved, entry.installer.GetUrl());
    // The installer took over the new address and its file name, A-2.bin.
    EXPECT_EQ(InDownloadFolder("A-2.bin"), entry.installer.GetPath());
    // The single change moves A to UpdateNeeded, since A-2.bin has not been downloaded.
    EXPECT_EQ((std::vector<std::string>{"changed A s=2"}), events->Of("changed A"));
    EXPECT_TRUE(log.Contains("State for product A (soft) switch from download in progress to update needed"));
}
