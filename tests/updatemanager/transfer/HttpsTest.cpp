/*
 * Tests the update manager's TLS transfer layer end to end: the string cipher, the process-wide
 * TLS client set-up, and HTTPS sessions and background downloads against loopback servers. The
 * set-up writes a CA file from a built-in bundle into the first writable candidate folder and then
 * deletes it. It registers a factory and installs a default client context once per process, so
 * its scenarios run inside EXPECT_EXIT children that collect failures in ChildChecks and report
 * them through the exit code. Connection tests share one Trust from SetUpTrust, whose trusted CA
 * must be in place before the initializer is built. Trickle tests use a relay and unaccepting
 * listeners to show that the wait check or time limit cuts every wait short.
 */
#include "updatemanager/src/transfer/BackgroundDownloader.h"
#include "updatemanager/src/transfer/CaBundle.h"
#include "updatemanager/src/transfer/Cipher.h"
#include "updatemanager/src/transfer/FileChecks.h"
#include "updatemanager/src/transfer/HttpSession.h"
#include "updatemanager/src/transfer/SSLContextInitializer.h"

#include "basictools/UniqueFd.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TrickleRelay.h"

#include <Poco/Net/PrivateKeyFactoryMgr.h>
#include <Poco/Net/SSLManager.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Poco::Tolmera::SSLContextInitializer;
using TestSupport::LoopbackServer;
using Tolmera::UpdateManager::BackgroundDownloader;
using Tolmera::UpdateManager::DownloadStatus;
using Tolmera::UpdateManager::HttpSession;

namespace
{

// The texts the set-up keeps enciphered, as the log shows them.
const char* const HiddenTexts[] = {
    "Preparing the TLS client setup.",
    "Writing the CA file..",
    "Cannot create file ",
    "TLS client context failed here: ",
    "CA file attempt got an exception: ",
    "CA file attempt failed, no cause.",
    "TLS client context is ready to go.",
    "Certificate refused: ",
    ", error no.: ",
    ", chain depth was: ",
    ", issuer was: ",
    ", subject was: ",
    ", subject CN: ",
    ", issued on ",
    ", time now is: ",
    // The category "tls" and the label " to " are too short to tell apart
    // from other texts of the library.
};

// Counts occurrences of part in text, overlaps included, because each search resumes one character
// after the last hit: "aa" in "aaa" counts 2.
std::size_t Count(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Scenario checks run in a child process (the set-up happens once per
// process): each failed check is printed and makes the child exit with 1.
class ChildChecks
{
public:
    // Records a failure but does not stop, so a child prints every failed check before it exits.
    void operator()(bool ok, const std::string& what)
    {
        if (!ok)
        {
            std::cerr << "check failed: " << what << std::endl;
            _failed = true;
        }
    }
    // Exit code 0 only when no check failed, which is what ExitedWithCode(0) in the parent
    // expects.
    [[noreturn]] void Exit() { std::exit(_failed ? 1 : 0); }

private:
    bool _failed = false;
};

// boost::filesystem::is_empty throws if the folder does not exist, so callers pass only folders
// that still exist.
bool FolderIsEmpty(const std::string& folder)
{
    return boost::filesystem::is_empty(folder);
}

// Whether the installed default client context is ours: TLS 1.2 at least,
// and the built-in bundle's roots in its store.
bool OurContextIsInstalled()
{
    // Reads the raw OpenSSL context behind Poco's default client context.
    SSL_CTX* ctx = Poco::Net::SSLManager::instance().defaultClientContext()->sslContext();
    // Exact equality, so a context whose minimum is higher than TLS 1.2 also counts as not ours.
    if (SSL_CTX_get_min_proto_version(ctx) != TLS1_2_VERSION)
        return false;
    bool found = false;
    // get0 borrows the store's own stack, so nothing here is freed.
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
    {
        X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        // X509_NAME_oneline truncates longer names to fit the 256 bytes and returns null on
        // failure, which the condition below treats as no match.
        char name[256];
        if (cert && X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name) &&
            std::string(name).find("ISRG Root X1") != std::string::npos)
            found = true;
    }
    return found;
}

bool SetUpHasRun()
{
    // The registered factory marks that set-up ran, whether or not a CA file candidate worked;
    // NoWorkingCandidateLeavesTheHandlersOnly relies on this.
    return Poco::Net::SSLManager::instance().privateKeyFactoryMgr().hasFactory(SSLContextInitializer::FactoryName);
}

class HttpsSetup : public ::testing::Test
{
protected:
    // The threadsafe style re-executes the test binary for each death-test child, so the child
    // starts without the parent's threads or its already-run TLS set-up.
    HttpsSetup() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The process-wide set-up of the connection tests: a trusted throwaway CA
// in OpenSSL's default CA file, and an untrusted one.
struct Trust
{
    // Members are built in declaration order, so both temporary folders exist before certificates
    // are written into them, and the initializer comes last.
    Trust() : trusted(trustedDir.Path(), "Loopback Test CA"), untrusted(untrustedDir.Path(), "Untrusted Test CA")
    {
        trusted.TrustForThisProcess();
        initializer = std::make_unique<SSLContextInitializer>(); // after the trust is in place
    }
    TestSupport::TempDir trustedDir;
    TestSupport::TempDir untrustedDir;
    TestSupport::TestCertificates trusted;
    TestSupport::TestCertificates untrusted;
    std::unique_ptr<SSLContextInitializer> initializer;
};

const Trust& SetUpTrust()
{
    // Built on the first call and kept until the process exits, so every connection test in one
    // process shares one CA pair and one set-up.
    static Trust trust;
    return trust;
}

} // namespace

// Cipher.

TEST(Cipher, MatchesTheReferenceCipher)
{
    // The same key literal is given to Encipher below and to both decipher calls, so all three
    // agree.
    const char* key = "Dec 15 202608:30:00";
    const unsigned char expected[] = {0xe4, 0x49, 0x07, 0x21, 0x5f, 0x17, 0x74,
                                      0xed, 0x0e, 0xce, 0x58, 0x28, 0x34, 0xb2};
    // constexpr forces the enciphering to happen at compile time; the result carries a length and
    // a byte array.
    constexpr auto hidden = Tolmera::Encipher("Hello, cipher!", "Dec 15 202608:30:00");
    // The length equals the 14 characters of the plain text, with no terminator counted.
    static_assert(hidden.length == 14);
    EXPECT_TRUE(std::equal(std::begin(expected), std::end(expected), hidden.bytes));
    EXPECT_EQ(Tolmera::DecipherString(expected, sizeof expected, key), "Hello, cipher!");
    // The buffer holds exactly the text, and the string below is built with an explicit length, so
    // no terminator is needed.
    char buffer[sizeof expected];
    Tolmera::DecipherBuffer(expected, sizeof expected, key, buffer);
    EXPECT_EQ(std::string(buffer, sizeof buffer), "Hello, cipher!");
}

TEST(Cipher, RoundTripsWithTheUnitsBuildKey)
{
    // The macros use the unit's build key, which must have exactly KeyLength characters, as
    // checked below.
    EXPECT_EQ(TOLMERA_DECIPHER("X-Some-Field"), "X-Some-Field");
    static constexpr auto hidden = TOLMERA_ENCIPHER("twelve chars");
    EXPECT_EQ(Tolmera::DecipherString(hidden, TOLMERA_BUILD_KEY), "twelve chars");
    EXPECT_EQ(std::string(TOLMERA_BUILD_KEY).size(), Tolmera::KeyLength);
}

TEST(Cipher, NoHiddenTextIsReadableInTheLibrary)
{
    // strings -a scans the whole library file for printable runs of at least 4 characters; the
    // path comes from the build-time TRANSFER_LIBRARY macro.
    const std::string command = std::string("strings -a -n 4 '") + TRANSFER_LIBRARY + "'";
    std::string output;
    {
        // pclose as the deleter closes the pipe when the block ends.
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
        ASSERT_TRUE(pipe);
        char buffer[65536];
        // Reads until fread returns 0, at end of output or on error.
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;)
            output.append(buffer, n);
    }
    // Guards against an empty or failed strings run, which would let every absence check below
    // pass trivially.
    ASSERT_GT(output.size(), 1000u);
    ASSERT_NE(output.find("Error connecting to "), std::string::npos); // plain texts do show

    for (const char* text : HiddenTexts)
        EXPECT_EQ(output.find(text), std::string::npos) << text;

    // The decoded bundle must start and end with PEM markers, and none of its lines may appear in
    // the library file.
    const auto& lines = Poco::Tolmera::GetCaBundleLines();
    ASSERT_EQ(lines.size(), Poco::Tolmera::CaBundleLineCount);
    EXPECT_EQ(lines.front(), "-----BEGIN CERTIFICATE-----");
    EXPECT_EQ(lines.back(), "-----END CERTIFICATE-----");
    for (const auto& line : lines)
        EXPECT_EQ(output.find(line), std::string::npos) << line;
}

// Set-up scenarios, each in a fresh process.

TEST_F(HttpsSetup, FirstWritableCandidateWinsAndItsFileIsGone)
{
    // Both folders are made by the parent and inherited as paths by the child. In the child, the
    // first initializer must leave both folders empty and log no failure; a second one must log
    // nothing and keep the same installed context object.
    TestSupport::TempDir temp;
    TestSupport::TempDir home;
    EXPECT_EXIT(
        {
            ChildChecks check;
            ::setenv("TMPDIR", temp.Path().c_str(), 1);
            ::setenv("HOME", home.Path().c_str(), 1);
            {
                TestSupport::LogCapture log;
                SSLContextInitializer first;
                check(SetUpHasRun(), "factory registered");
                check(OurContextIsInstalled(), "context from the bundle");
                check(FolderIsEmpty(temp.Path()), "CA file removed");
                check(FolderIsEmpty(home.Path()), "home untouched");
                check(!log.Contains("| init"), "no failure line: " + log.All());
            }
            const Poco::Net::Context* installed = Poco::Net::SSLManager::instance().defaultClientContext().get();
            TestSupport::LogCapture quiet;
            SSLContextInitializer second;
            check(Logger().CategoryCount() == 0, "second set-up logs nothing");
            check(Poco::Net::SSLManager::instance().defaultClientContext().get() == installed, "context unchanged");
            check.Exit();
        },
        ::testing::ExitedWithCode(0), "");
}

namespace
{

// Runs the set-up in a child process with these TMPDIR and HOME, then the
// scenario's checks on what it logged.
template <class Checks>
void ExpectSetUpWith(const std::string& tmpdir, const std::string& home, Checks checks)
{
    // The empty third argument matches any stderr, so only the exit code decides, and that code
    // comes from the scenario's checks.
    EXPECT_EXIT(
        {
            ChildChecks check;
            ::setenv("TMPDIR", tmpdir.c_str(), 1);
            ::setenv("HOME", home.c_str(), 1);
            TestSupport::LogCapture log;
            SSLContextInitializer initializer;
            checks(check, log);
            check.Exit();
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace

TEST_F(HttpsSetup, UnwritableTemporaryFolderFallsThroughToHome)
{
    TestSupport::TempDir home;
    // A path under home that does not exist; as TMPDIR it makes every temporary-folder candidate
    // fail.
    const std::string missing = home / "no-such-folder";
    ExpectSetUpWith(missing, home.Path(), [&](ChildChecks& check, const TestSupport::LogCapture& log) {
        // The empty resources folder makes the second candidate the
        // temporary folder again.
        check(Count(log.All(), "CA file attempt got an exception: Cannot create file " + missing + "/tmp") == 2,
              "two failed candidates: " + log.All());
        check(OurContextIsInstalled(), "context from the home folder");
        // Proves the CA file was written to home and then deleted after the context was built.
        check(FolderIsEmpty(home.Path()), "CA file removed from home");
    });
}

TEST_F(HttpsSetup, NoWorkingCandidateLeavesTheHandlersOnly)
{
    TestSupport::TempDir base;
    const std::string missing = base / "missing";
    // TMPDIR and HOME both point at the same missing path, so all three candidates fail, yet the
    // factory must still be registered.
    ExpectSetUpWith(missing, missing, [](ChildChecks& check, const TestSupport::LogCapture& log) {
        check(Count(log.All(), "CA file attempt got an exception: ") == 3, "three failures: " + log.All());
        check(SetUpHasRun(), "factory registered");
    });
}

TEST_F(HttpsSetup, PlantedNameIsNeitherFollowedNorDeleted)
{
    TestSupport::TempDir temp;
    TestSupport::TempDir other;
    // The child plants a symlink at the first temporary name it predicts, pointing at a file in
    // another folder. The set-up must refuse that name and log it, leave the target's content and
    // the link in place, and still install the context from a later candidate.
    EXPECT_EXIT(
        {
            ChildChecks check;
            // The first name the temporary-file class picks in this process.
            const std::string planted = temp / ("tmp" + std::to_string(::getpid()) + "aaaaaa");
            const std::string victim = other.Write("victim", "mine");
            boost::filesystem::create_symlink(victim, planted);
            ::setenv("TMPDIR", temp.Path().c_str(), 1);
            ::setenv("HOME", other.Path().c_str(), 1);
            TestSupport::LogCapture log;
            SSLContextInitializer initializer;
            check(log.Contains("Cannot create file " + planted), "planted name refused: " + log.All());
            check(TestSupport::ReadFile(victim) == "mine", "link not followed");
            check(boost::filesystem::is_symlink(planted), "planted link left alone");
            check(OurContextIsInstalled(), "next candidate used");
            check.Exit();
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(HttpsHandlers, EmptyPassphraseWhateverIsGiven)
{
    // Whatever passphrase was passed in, the handler leaves it empty, and a null key argument is
    // accepted.
    Poco::Tolmera::MyEmptyPassphraseHandler handler(false);
    std::string passphrase = "something";
    handler.onPrivateKeyRequested(nullptr, passphrase);
    EXPECT_EQ(passphrase, "");
}

// Connections.

TEST(Https, TrustedServerAnswersAndItsConnectionIsReused)
{
    const Trust& trust = SetUpTrust();
    // The server certificate is issued by the trusted CA that the shared set-up placed in
    // OpenSSL's default CA file.
    LoopbackServer server(trust.trusted.ServerCertFile(), trust.trusted.ServerKeyFile());
    server.ServeBody("/a.json", R"({"version": "3.1"})");
    TestSupport::LogCapture log;
    HttpSession session;
    boost::property_tree::ptree tree;
    ASSERT_TRUE(session.GetJson(server.Url("/a.json"), tree, {})) << log.All();
    EXPECT_EQ(tree.get<std::string>("version"), "3.1");
    // Reaches the same server through an upper-case scheme and the IP literal; the equal client
    // ports below show that one TCP connection served both requests.
    ASSERT_TRUE(session.GetJson("HTTPS://127.0.0.1:" + std::to_string(server.Port()) + "/a.json", tree, {}));
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].clientPort, requests[1].clientPort);
}

TEST(Https, ChangeOfSchemeReplacesTheClientSession)
{
    SetUpTrust();
    // The default server speaks plain HTTP on a loopback port.
    LoopbackServer plain;
    plain.ServeBody("/x", "plain");
    HttpSession session;
    session.Request(plain.Url("/x"), {});
    ASSERT_TRUE(session.IsOk());
    // Same host and port, now secure: a TLS handshake with a plain server.
    session.Request("https://127.0.0.1:" + std::to_string(plain.Port()) + "/x", {});
    // The failure shows the session did not reuse its plain connection when the scheme turned
    // secure.
    EXPECT_EQ(session.Result(), HttpSession::ResultCode::ConnectionFailed);
}

TEST(Https, UntrustedCertificateFailsWithOneReport)
{
    const Trust& trust = SetUpTrust();
    // This CA was never trusted, so verification must refuse the certificate.
    LoopbackServer server(trust.untrusted.ServerCertFile(), trust.untrusted.ServerKeyFile());
    server.ServeBody("/a", "never read");
    TestSupport::LogCapture log;
    HttpSession session;
    session.Request(server.Url("/a"), {});
    EXPECT_FALSE(session.IsOk());
    EXPECT_EQ(session.Result(), HttpSession::ResultCode::ConnectionFailed);
    const std::string all = log.All();
    // Exactly one refusal line at tls/error level; the line must also name the issuing CA and show
    // the certificate time next to the current time.
    EXPECT_EQ(Count(all, "| tls             | error  | Certificate refused: "), 1u) << all;
    EXPECT_NE(all.find("Untrusted Test CA"), std::string::npos);
    EXPECT_NE(all.find(" GMT, time now is: "), std::string::npos);
    // The handshake fails before any request is sent, so the server records none.
    EXPECT_TRUE(server.Requests().empty());
}

// The library leaves the host-name check out for loopback names; a trusted
// certificate for another name is refused there all the same, before the
// request is sent.
TEST(Https, CertificateMustNameTheHostAlsoOnLoopback)
{
    const Trust& trust = SetUpTrust();
    LoopbackServer good(trust.trusted.ServerCertFile(), trust.trusted.ServerKeyFile());
    LoopbackServer other(trust.trusted.OtherNameCertFile(), trust.trusted.OtherNameKeyFile());
    good.ServeBody("/a", "named");
    other.ServeBody("/a", "never read");
    HttpSession session;
    // Both loopback spellings must accept the correctly named certificate and refuse the other
    // one.
    for (const char* host : {"localhost", "127.0.0.1"})
    {
        const std::string port = std::to_string(good.Port());
        session.Request(std::string("https://") + host + ":" + port + "/a", {});
        EXPECT_TRUE(session.IsOk()) << host;
        std::ostringstream out;
        // Poll reports whether more body remains, and ReadChunk appends the next part to out.
        while (session.Poll())
            session.ReadChunk(out);
        EXPECT_EQ(out.str(), "named") << host;

        // The capture is scoped per iteration, so it holds only the refused connection's log.
        TestSupport::LogCapture log;
        session.Request(std::string("https://") + host + ":" + std::to_string(other.Port()) + "/a", {});
        EXPECT_FALSE(session.IsOk()) << host;
        EXPECT_EQ(session.Result(), HttpSession::ResultCode::ConnectionFailed) << host;
        EXPECT_TRUE(log.Contains("Error connecting to https://")) << log.All();
    }
    EXPECT_TRUE(other.Requests().empty());
}

TEST(Https, DownloadResumesAfterAReset)
{
    const Trust& trust = SetUpTrust();
    LoopbackServer server(trust.trusted.ServerCertFile(), trust.trusted.ServerKeyFile());
    // A deterministic pattern that varies with the offset: i=1 gives 131>>3 = 16, i=2 gives 262>>3
    // = 32. Any misplaced byte therefore changes the checksum.
    std::string content(400000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>((i * 131) >> 3);
    LoopbackServer::Reply broken;
    broken.body = content;
    // The server sends 150000 of the 400000 bytes and then drops the connection abruptly.
    broken.cutAfter = 150000;
    broken.cut = LoopbackServer::Cut::Abrupt;
    server.Serve("/setup.pkg", broken);

    TestSupport::TempDir dir;
    BackgroundDownloader downloader;
    BackgroundDownloader::Data data;
    data.url = server.Url("/setup.pkg");
    data.destination = dir / "setup.pkg";
    data.expectedSize = static_cast<std::int64_t>(content.size());
    // The checksum is taken from a reference copy of the content written beside the destination.
    data.checksum = Tolmera::UpdateManager::Md5OfFile(dir.Write("reference", content));

    // Polls every 2 ms until the status leaves Idle and Downloading; there is no timeout, so a
    // stuck download hangs the test.
    auto wait = [&] {
        while (downloader.GetStatus() == DownloadStatus::Idle || downloader.GetStatus() == DownloadStatus::Downloading)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return downloader.GetStatus();
    };
    downloader.StartDownload(data);
    EXPECT_EQ(wait(), DownloadStatus::Interrupted);

    LoopbackServer::Reply whole;
    whole.body = content;
    // The second start, with the same data, now gets the whole body and must end Complete with
    // content identical to the reference.
    server.Serve("/setup.pkg", whole);
    downloader.StartDownload(data);
    EXPECT_EQ(wait(), DownloadStatus::Complete);
    EXPECT_EQ(downloader.GetExtension(), ".pkg");
    EXPECT_TRUE(TestSupport::ReadFile(data.destination) == content);
}

// A TLS record that reaches us a byte every 2 s (through a relay that lets
// the handshake through at full speed): no read waits for it to be whole,
// so the wait check and the time limits hold in the head and in the body.

namespace
{

std::function<bool()> StopAfter(std::chrono::milliseconds after)
{
    // The deadline is fixed when StopAfter is called; the check returns true, meaning keep
    // waiting, only until then.
    const auto at = std::chrono::steady_clock::now() + after;
    return [at] { return std::chrono::steady_clock::now() < at; };
}

std::int64_t MsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

TEST(HttpsTrickle, ARecordTrickledInTheHeadEndsWithTheWaitCheck)
{
    const Trust& trust = SetUpTrust();
    LoopbackServer server(trust.trusted.ServerCertFile(), trust.trusted.ServerKeyFile());
    LoopbackServer::Reply late;
    late.body = "never whole";
    late.answerDelayMs = 600;
    server.Serve("/h", late);
    TestSupport::TrickleRelay relay(server.Port(), 300, 2000);
    const std::string url = "https://127.0.0.1:" + std::to_string(relay.Port()) + "/h";

    HttpSession session;
    // The 2500 ms bound is below 1500 plus one 2000 ms trickle interval, so the wait must end at
    // the check rather than at the next trickled byte.
    session.SetWaitCheck(StopAfter(std::chrono::milliseconds(1500)));
    auto start = std::chrono::steady_clock::now();
    session.Request(url, {});
    EXPECT_LT(MsSince(start), 2500);
    EXPECT_EQ(session.Result(), HttpSession::ResultCode::ConnectionFailed);

    // The description's time limit holds the same way.
    HttpSession::SetJsonTimeLimit(std::chrono::milliseconds(1500));
    // The time limit is static and shared by every session, so it is reset to 0 right after use
    // and leaves later tests unaffected.
    HttpSession json;
    boost::property_tree::ptree tree;
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(json.GetJson(url, tree, {}));
    HttpSession::SetJsonTimeLimit(std::chrono::milliseconds(0));
    EXPECT_LT(MsSince(start), 2500);
}

TEST(HttpsTrickle, ARecordTrickledInTheBodyEndsWithTheWaitCheck)
{
    const Trust& trust = SetUpTrust();
    LoopbackServer server(trust.trusted.ServerCertFile(), trust.trusted.ServerKeyFile());
    LoopbackServer::Reply held;
    held.body = std::string(20000, 'b');
    // The server holds the reply after its first part until Release is called.
    held.holdAfter = 1;
    server.Serve("/b", held);
    TestSupport::TrickleRelay relay(server.Port(), 300, 2000);

    HttpSession session;
    session.SetWaitCheck(StopAfter(std::chrono::milliseconds(1500)));
    const auto start = std::chrono::steady_clock::now();
    session.Request("https://127.0.0.1:" + std::to_string(relay.Port()) + "/b", {});
    ASSERT_TRUE(session.IsOk());
    // Releases the server after 500 ms, well within the 1500 ms wait check.
    std::thread release([&server] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        server.Release();
    });
    std::ostringstream body;
    while (session.Poll())
        session.ReadChunk(body);
    release.join();
    EXPECT_LT(MsSince(start), 2500);
    // The head arrived, so the cut-off read ends as Interrupted rather than ConnectionFailed, with
    // less than the full body.
    EXPECT_EQ(session.Result(), HttpSession::ResultCode::Interrupted);
    EXPECT_LT(body.str().size(), 20000u);
}

// Connecting waits in slices too: a server that never completes the TCP
// connection or never answers the TLS handshake.
namespace
{

// A listener on 127.0.0.1 that never accepts: connections wait in its
// queue, and, once `fill` of them are there, no further one completes.
class Unaccepting
{
public:
    // Binding to port 0 picks a free port, which getsockname reads back. With fill above 0 the
    // backlog is 0, so the fill nonblocking connects occupy the queue. With fill 0 the backlog of
    // 8 lets the system complete connections that are never accepted.
    explicit Unaccepting(int fill)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(_listener.Get(), reinterpret_cast<sockaddr*>(&address), length);
        ::listen(_listener.Get(), fill > 0 ? 0 : 8);
        ::getsockname(_listener.Get(), reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        _fillers.resize(static_cast<std::size_t>(fill));
        for (auto& filler : _fillers)
        {
            // Nonblocking, so connect returns at once even when the connection cannot complete.
            filler.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            ::connect(filler.Get(), reinterpret_cast<sockaddr*>(&address), length);
        }
        // Gives the filler connections time to settle in the queue before the tests connect.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    unsigned short port = 0;

private:
    // Created in the member initializer, before the constructor body binds it, and closed when the
    // object is destroyed.
    Tolmera::UniqueFd _listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    std::vector<Tolmera::UniqueFd> _fillers;
};

} // namespace

TEST(HttpsTrickle, AConnectThatNeverCompletesEndsWithTheWaitCheck)
{
    SetUpTrust();
    const Unaccepting full(4);   // its queue is full: the TCP connection never completes
    const Unaccepting silent(0); // connected by the system, never spoken to
    // A plain and a TLS request against the full queue, and a TLS request against the listener
    // that never speaks.
    const std::string urls[] = {
        "http://127.0.0.1:" + std::to_string(full.port) + "/x", "https://127.0.0.1:" + std::to_string(full.port) + "/x",
        "https://127.0.0.1:" + std::to_string(silent.port) + "/x", // the handshake is never answered
    };
    for (const std::string& url : urls)
    {
        HttpSession session;
        session.SetWaitCheck(StopAfter(std::chrono::milliseconds(1000)));
        const auto start = std::chrono::steady_clock::now();
        session.Request(url, {});
        // Each request must stop within 2000 ms against its 1000 ms wait check.
        EXPECT_LT(MsSince(start), 2000) << url;
        EXPECT_EQ(session.Result(), HttpSession::ResultCode::ConnectionFailed) << url;
    }
}
