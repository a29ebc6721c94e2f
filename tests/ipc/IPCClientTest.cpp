#include "ipc/IPCClient.h"

#include "platform/MessageService.h"
#include "tests/support/DurationPrinter.h"
#include "tests/support/HelperFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Tolmera::IPC;
using Tolmera::Platform::Message;
using Tolmera::Platform::MessageService;
using Clock = std::chrono::steady_clock;

namespace
{

// An in-process service "com.Tolmera.<name>" in the sandbox's user folder,
// served on a thread of its own; it echoes "echo:" + text after `delay`
// (cut short when the service goes, so that a long delay costs no time).
class EchoService
{
public:
    explicit EchoService(const std::string& name, std::chrono::milliseconds delay = std::chrono::milliseconds(0))
        : _service(MachServicePrefix + name, false,
                   [this, delay](const Message& request, uid_t) {
                       std::string text, source;
                       request.GetData(MessageKey, text);
                       request.GetString(SourceKey, source);
                       {
                           std::unique_lock<std::mutex> lock(_mutex);
                           _lastSource = source;
                           _lastText = text;
                           _going.wait_for(lock, delay, [this] { return _goes; });
                       }
                       std::optional<Message> reply;
                       if (text == "silent")
                           return reply;
                       reply.emplace();
                       if (text != "no-text")
                           reply->SetData(MessageKey, "echo:" + text);
                       return reply;
                   }),
          _thread([this] { _service.Run(); })
    {
    }
    ~EchoService()
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _goes = true;
        }
        _going.notify_all();
        _service.Stop();
        _thread.join();
    }

    MessageService& Service() { return _service; }
    std::string LastSource()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _lastSource;
    }

private:
    std::mutex _mutex;
    std::condition_variable _going;
    bool _goes = false;
    std::string _lastSource, _lastText;
    MessageService _service;
    std::thread _thread;
};

// Sends a request that the service never answers and returns once the
// service has received it.
void SendSilentRequest(IPCClient& client, EchoService& service)
{
    ASSERT_EQ(client.SendRequest("silent", true).code, 0);
    while (service.Service().RequestCount() == 0)
        std::this_thread::yield();
}

// Collects the messages a client's handler receives.
class Inbox
{
public:
    IPCClient::MessageHandler Handler()
    {
        return [this](const std::string& text) {
            std::lock_guard<std::mutex> lock(_mutex);
            _messages.push_back(text);
            _cv.notify_all();
        };
    }
    bool WaitFor(const std::string& text)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        return _cv.wait_for(lock, std::chrono::seconds(5),
                            [&] { return std::find(_messages.begin(), _messages.end(), text) != _messages.end(); });
    }

private:
    std::mutex _mutex;
    std::condition_variable _cv;
    std::vector<std::string> _messages;
};

// Fulfils `gone` when the last handler holding it is destroyed.
struct Released
{
    std::promise<void> gone;
    ~Released() { gone.set_value(); }
};

using IPCClientTest = TestSupport::SandboxTest;

} // namespace

TEST_F(IPCClientTest, RequestAndReplyCarryNameAndText)
{
    EchoService service("Echo");
    IPCClient client("updater", "Echo", 0, false, true);
    ASSERT_EQ(client.SendRequest("hello", true).code, 0);
    std::string reply;
    EXPECT_EQ(client.WaitForReply(reply).code, 0);
    EXPECT_EQ(reply, "echo:hello");
    EXPECT_EQ(service.LastSource(), "updater");

    // A reply without text is still a reply.
    ASSERT_EQ(client.SendRequest("no-text", true).code, 0);
    reply = "old";
    EXPECT_EQ(client.WaitForReply(reply).code, 0);
    EXPECT_EQ(reply, "");
}

TEST_F(IPCClientTest, OneRequestAtATime)
{
    EchoService service("Echo");
    IPCClient client("updater", "Echo", 0, false, true);
    std::string reply = "untouched";
    EXPECT_EQ(client.WaitForReply(reply).code, 5);
    EXPECT_EQ(reply, "untouched");

    ASSERT_EQ(client.SendRequest("first", true).code, 0);
    EXPECT_EQ(client.SendRequest("second", true).code, 4);
    EXPECT_EQ(client.Send("note", true).code, 4);
    EXPECT_EQ(client.WaitForReply(reply).code, 0);
    EXPECT_EQ(reply, "echo:first");
    EXPECT_EQ(client.WaitForReply(reply).code, 5);
    EXPECT_EQ(service.Service().RequestCount(), 1u);
}

TEST_F(IPCClientTest, MissingServiceIsCodeTwoAndDisconnects)
{
    IPCClient client("updater", "Nobody", 0, false, true);
    ASSERT_EQ(client.SendRequest("hello", true).code, 0);
    std::string reply;
    EXPECT_EQ(client.WaitForReply(reply).code, 2);
    EXPECT_FALSE(client.IsConnected());
}

// The reply comes 2 s after the request, far beyond the 30 ms time-out,
// however late the client's thread is scheduled; a wait that ignored the
// time-out would take those 2 s.
TEST_F(IPCClientTest, TimeoutCancelsAndLeavesReplyUntouched)
{
    EchoService service("Slow", std::chrono::milliseconds(2000));
    IPCClient client("updater", "Slow", 30, false, true);
    ASSERT_EQ(client.SendRequest("hello", true).code, 0);
    std::string reply = "before";
    const auto start = Clock::now();
    EXPECT_EQ(client.WaitForReply(reply).code, 2);
    const auto waited = Clock::now() - start;
    RecordProperty("waited_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
    EXPECT_GE(waited, std::chrono::milliseconds(30));
    EXPECT_LT(waited, std::chrono::milliseconds(1000));
    EXPECT_EQ(reply, "before");
    EXPECT_FALSE(client.IsConnected());

    // The next request with connectFirst connects again.
    ASSERT_EQ(client.SendRequest("again", true).code, 0);
    EXPECT_EQ(client.WaitForReply(reply).code, 2); // still slower than 30 ms
    EXPECT_EQ(reply, "before");
}

TEST_F(IPCClientTest, NoTimeoutWaitsAsLongAsTheReplyTakes)
{
    EchoService service("Slow", std::chrono::milliseconds(50));
    IPCClient client("updater", "Slow", 0, false, true);
    ASSERT_EQ(client.SendRequest("hello", true).code, 0);
    std::string reply;
    EXPECT_EQ(client.WaitForReply(reply).code, 0);
    EXPECT_EQ(reply, "echo:hello");
}

TEST_F(IPCClientTest, TerminationImminentFailsTheRequestAndCancels)
{
    EchoService service("Exiting");
    IPCClient client("updater", "Exiting", 0, false, true);
    ASSERT_NO_FATAL_FAILURE(SendSilentRequest(client, service));
    service.Service().AnnounceTermination();
    std::string reply;
    EXPECT_EQ(client.WaitForReply(reply).code, 1);
    for (int i = 0; i < 200 && client.IsConnected(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(client.IsConnected());
}

TEST_F(IPCClientTest, PeerDropIsCodeTwo)
{
    EchoService service("Dropping");
    IPCClient client("updater", "Dropping", 0, false, true);
    ASSERT_NO_FATAL_FAILURE(SendSilentRequest(client, service));
    service.Service().DropClients();
    std::string reply;
    EXPECT_EQ(client.WaitForReply(reply).code, 2);
}

TEST_F(IPCClientTest, DestroyWhileARequestWaitsReturnsAndRunsNoHandlerAfterwards)
{
    EchoService service("Holding");
    std::atomic<int> calls{0};
    auto client = std::make_unique<IPCClient>(
        "updater", "Holding", [&](const std::string&) { ++calls; }, 0, false, true);
    ASSERT_NO_FATAL_FAILURE(SendSilentRequest(*client, service));
    // A second client stays connected: once it has the broadcast below, the
    // first would have had it too, had its connection still been running.
    Inbox witnessInbox;
    IPCClient witness("witness", "Holding", witnessInbox.Handler(), 0, false, true);
    ASSERT_EQ(witness.SendRequest("ping", true).code, 0);
    std::string reply;
    ASSERT_EQ(witness.WaitForReply(reply).code, 0);

    // Cancels, awaits the failed reply and the connection's final event: a
    // few ms, where a destructor that waited for the reply would wait for
    // good (the request is never answered).
    const auto start = Clock::now();
    client.reset();
    const auto destroyed = Clock::now() - start;
    RecordProperty("destroy_ms",
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(destroyed).count()));
    EXPECT_LT(destroyed, std::chrono::seconds(5));

    Message note;
    note.SetData(MessageKey, "late");
    service.Service().Broadcast(note);
    ASSERT_TRUE(witnessInbox.WaitFor("late"));
    EXPECT_EQ(service.Service().RequestCount(), 2u); // the silent request and the witness's ping
    EXPECT_EQ(calls.load(), 0);
}

TEST_F(IPCClientTest, DestroyedFromItsOwnHandlerWhileARequestWaits)
{
    EchoService service("Holding");
    std::unique_ptr<IPCClient> client;
    auto released = std::make_shared<Released>();
    std::future<void> gone = released->gone.get_future();
    client = std::make_unique<IPCClient>(
        "updater", "Holding", [&client, released](const std::string&) { client.reset(); }, 0, false, true);
    released.reset();
    ASSERT_NO_FATAL_FAILURE(SendSilentRequest(*client, service));

    Message note;
    note.SetData(MessageKey, "bye");
    service.Service().Broadcast(note);
    // The handler goes with the client; a destructor that waited for the
    // failed reply would wait for its own thread for ever.
    ASSERT_EQ(gone.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "the client destroyed from its handler waits for itself";
    EXPECT_EQ(client, nullptr);
}

TEST_F(IPCClientTest, UnsolicitedMessagesReachTheHandler)
{
    EchoService service("Notifier");
    std::mutex mutex;
    std::condition_variable cv;
    std::string received;
    IPCClient client(
        "updater", "Notifier",
        [&](const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex);
            received = text;
            cv.notify_all();
        },
        0, false, true);
    // A round trip makes sure the service has accepted the connection.
    ASSERT_EQ(client.SendRequest("ping", true).code, 0);
    std::string reply;
    ASSERT_EQ(client.WaitForReply(reply).code, 0);

    Message note;
    note.SetData(MessageKey, "news");
    service.Service().Broadcast(note);
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !received.empty(); }));
    EXPECT_EQ(received, "news");
}

TEST_F(IPCClientTest, SendWithoutConnectionIsRefused)
{
    IPCClient client("updater", "Echo", 0, false, false);
    EXPECT_EQ(client.Send("x", false).code, 2);
    EXPECT_EQ(client.SendRequest("x", false).code, 2);
}

TEST_F(IPCClientTest, PrivilegedServiceIsReachedInThePrivilegedFolder)
{
    // The refusal of a peer that is not root is shown by the platform tests.
    MessageService service(MachServicePrefix + "Root", true, [](const Message&, uid_t) {
        Message reply;
        reply.SetData(MessageKey, "root here");
        return std::optional<Message>(reply);
    });
    std::thread serving([&] { service.Run(); });
    {
        IPCClient client("updater", "Root", 0, true, true);
        ASSERT_EQ(client.SendRequest("hello", true).code, 0);
        std::string reply;
        EXPECT_EQ(client.WaitForReply(reply).code, 0);
        EXPECT_EQ(reply, "root here");
    }
    service.Stop();
    serving.join();
}
