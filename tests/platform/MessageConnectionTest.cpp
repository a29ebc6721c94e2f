#include "platform/MessageConnection.h"

#include "platform/MessageService.h"
#include "platform/ServicePaths.h"
#include "platform/UnixSocket.h"
#include "tests/support/HelperFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <grp.h>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Tolmera::Platform;

namespace
{

// Collects the events of a connection on the test thread's side.
class Events
{
public:
    MessageConnection::Handler Handler()
    {
        return [this](const ConnectionEvent& e) {
            std::lock_guard<std::mutex> lock(_mutex);
            _errors.push_back(e.error);
            _cv.notify_all();
        };
    }
    bool WaitFor(ConnectionError error)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        return _cv.wait_for(lock, std::chrono::seconds(5),
                            [&] { return std::find(_errors.begin(), _errors.end(), error) != _errors.end(); });
    }
    std::vector<ConnectionError> All()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _errors;
    }

private:
    std::mutex _mutex;
    std::condition_variable _cv;
    std::vector<ConnectionError> _errors;
};

ConnectionEvent Request(MessageConnection& connection, const std::string& text)
{
    auto promise = std::make_shared<std::promise<ConnectionEvent>>();
    Message m;
    m.SetData("message", text);
    connection.SendWithReply(m, [promise](const ConnectionEvent& e) { promise->set_value(e); });
    auto future = promise->get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    return future.get();
}

std::optional<Message> Upper(const Message& request, uid_t)
{
    std::string text;
    request.GetData("message", text);
    for (auto& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Message reply;
    reply.SetData("message", text);
    reply.SetString("kind", "string value");
    return reply;
}

// Replies with the length of the request's text.
std::optional<Message> Length(const Message& request, uid_t)
{
    std::string text;
    request.GetData("message", text);
    Message reply;
    reply.SetData("message", std::to_string(text.size()));
    return reply;
}

// Like Upper, but leaves a request whose text is "silent" unanswered.
std::optional<Message> UpperOrSilent(const Message& request, uid_t peer)
{
    std::string text;
    request.GetData("message", text);
    if (text == "silent")
        return std::nullopt;
    return Upper(request, peer);
}

// Fulfils `gone` when the last handler holding it is destroyed, which the
// connection does once its thread is done with them.
struct Released
{
    std::promise<void> gone;
    ~Released() { gone.set_value(); }
};

// A service served on a thread of its own until the object goes.
class Serving
{
public:
    Serving(const std::string& name, MessageService::RequestHandler handler)
        : service(name, false, std::move(handler)), _thread([this] { service.Run(); })
    {
    }
    ~Serving()
    {
        service.Stop();
        _thread.join();
    }

    MessageService service;

private:
    std::thread _thread;
};

// The length field of a request frame whose text is empty.
std::size_t EmptyRequestLength()
{
    Frame frame;
    frame.message.SetData("message", "");
    return frame.Encode().size() - sizeof(std::uint32_t);
}

// A request frame whose length field is exactly `length`.
std::string FrameOfLength(std::uint32_t length)
{
    Frame frame;
    frame.id = 1;
    frame.message.SetData("message", std::string(length - EmptyRequestLength(), 'x'));
    return frame.Encode();
}

// The first frame the peer sends within `wait`; "<closed>" when it closes
// the connection first, "<silent>" when nothing comes.
std::string ReadReply(int fd, std::chrono::milliseconds wait)
{
    std::string buffer;
    Frame reply;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline)
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n <= 0)
            return "<closed>";
        buffer.append(chunk, static_cast<std::size_t>(n));
        if (Frame::Extract(buffer, reply) == 1)
        {
            std::string text;
            reply.message.GetData("message", text);
            return text;
        }
    }
    return "<silent>";
}

// A connection to the socket at `path` made by a forked process running as
// `uid` (the service takes its peer's user from the connect), handed back
// over a socket pair; invalid when that fails. The child makes only system
// calls, so this may fork while other threads run.
UniqueFd ConnectAs(uid_t uid, const std::string& path)
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path))
        return UniqueFd();
    path.copy(address.sun_path, path.size());
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return UniqueFd();
    UniqueFd mine(pair[0]);
    UniqueFd theirs(pair[1]);
    const pid_t child = ::fork();
    if (child < 0)
        return UniqueFd();
    if (child == 0)
    {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(3);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
            ::_exit(4);
        char byte = 'c';
        iovec data = {&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message = {};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
        ::_exit(::sendmsg(theirs.Get(), &message, 0) == 1 ? 0 : 5);
    }
    theirs.Reset();
    char byte = 0;
    iovec data = {&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message = {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    UniqueFd connection;
    if (::recvmsg(mine.Get(), &message, MSG_CMSG_CLOEXEC) == 1)
    {
        const cmsghdr* header = CMSG_FIRSTHDR(&message);
        if (header && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS)
        {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(header), sizeof(int));
            connection.Reset(fd);
        }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return connection;
}

// Sends a request whose text is `text` on a raw connection.
bool SendRequest(int fd, const std::string& text, std::uint64_t id)
{
    Frame frame;
    frame.id = id;
    frame.message.SetData("message", text);
    return SendAll(fd, frame.Encode());
}

using MessageConnectionTest = TestSupport::SandboxTest;

} // namespace

TEST(MessageFrameTest, RoundTripsAndRejectsMalformedInput)
{
    Frame frame;
    frame.id = 7;
    frame.replyTo = 3;
    frame.message.SetString("source", "updater");
    frame.message.SetData("message", std::string("a\0b", 3));
    std::string wire = frame.Encode() + "rest";

    Frame out;
    ASSERT_EQ(Frame::Extract(wire, out), 1);
    EXPECT_EQ(wire, "rest");
    EXPECT_EQ(out.id, 7u);
    EXPECT_EQ(out.replyTo, 3u);
    std::string value;
    EXPECT_TRUE(out.message.GetString("source", value));
    EXPECT_EQ(value, "updater");
    EXPECT_FALSE(out.message.GetData("source", value)); // kinds are kept apart
    EXPECT_TRUE(out.message.GetData("message", value));
    EXPECT_EQ(value, std::string("a\0b", 3));

    std::string partial = frame.Encode();
    partial.pop_back();
    EXPECT_EQ(Frame::Extract(partial, out), 0);

    std::string huge("\xff\xff\xff\xff", 4);
    EXPECT_EQ(Frame::Extract(huge, out), -1);

    std::string bad = frame.Encode();
    bad[4] = 9; // unknown frame kind
    EXPECT_EQ(Frame::Extract(bad, out), -1);
}

TEST_F(MessageConnectionTest, RepliesMatchTheirRequests)
{
    MessageService service("upper", false, Upper);
    std::thread serving([&] { service.Run(); });
    {
        MessageConnection connection("upper", false);
        connection.Resume();
        for (const char* text : {"one", "two", "three"})
        {
            const ConnectionEvent reply = Request(connection, text);
            ASSERT_FALSE(reply.IsError());
            std::string value;
            reply.message.GetData("message", value);
            std::string expected = text;
            for (auto& c : expected)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            EXPECT_EQ(value, expected);
        }
    }
    service.Stop();
    serving.join();
}

TEST_F(MessageConnectionTest, MissingServiceIsInvalidForEventsAndReplies)
{
    Events events;
    MessageConnection connection("missing", false);
    connection.SetEventHandler(events.Handler());
    connection.Resume();
    EXPECT_EQ(Request(connection, "x").error, ConnectionError::Invalid);
    EXPECT_TRUE(events.WaitFor(ConnectionError::Invalid));
}

TEST_F(MessageConnectionTest, PeerDropInterruptsAndTheNextSendConnectsAgain)
{
    MessageService service("upper", false, Upper);
    std::thread serving([&] { service.Run(); });
    Events events;
    {
        MessageConnection connection("upper", false);
        connection.SetEventHandler(events.Handler());
        connection.Resume();
        ASSERT_FALSE(Request(connection, "a").IsError());
        service.DropClients();
        EXPECT_TRUE(events.WaitFor(ConnectionError::Interrupted));
        EXPECT_FALSE(Request(connection, "b").IsError());
    }
    // The destructor's cancel is the final event.
    EXPECT_EQ(events.All().back(), ConnectionError::Invalid);
    service.Stop();
    serving.join();
}

TEST_F(MessageConnectionTest, CancelFailsLaterRequests)
{
    MessageService service("upper", false, Upper);
    std::thread serving([&] { service.Run(); });
    {
        MessageConnection connection("upper", false);
        connection.Resume();
        connection.Cancel();
        EXPECT_EQ(Request(connection, "a").error, ConnectionError::Invalid);
    }
    service.Stop();
    serving.join();
}

TEST_F(MessageConnectionTest, PrivilegedConnectionRefusesAServiceNotRunAsRoot)
{
    // A service of another user in the privileged folder must not be trusted.
    const std::string folder = ServiceSocketFolder(true);
    ::mkdir(folder.c_str(), 0777);
    ::chmod(folder.c_str(), 0777);
    const std::string socket = ServiceSocketPath("impostor", true);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        if (::setresuid(65534, 65534, 65534) != 0)
            ::_exit(3);
        try
        {
            MessageService service("impostor", true, Upper);
            service.Run();
        }
        catch (...)
        {
            ::_exit(4);
        }
        ::_exit(0);
    }
    struct stat st = {};
    for (int i = 0; i < 500 && ::stat(socket.c_str(), &st) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(::stat(socket.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    {
        MessageConnection privileged("impostor", true);
        privileged.Resume();
        EXPECT_EQ(Request(privileged, "x").error, ConnectionError::Invalid);
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
}

TEST_F(MessageConnectionTest, FramesUpToTheLimitAreServedLongerOnesEndTheConnection)
{
    Serving serving("length", Length);
    const struct
    {
        std::uint32_t length;
        const char* outcome;
    } cases[] = {
        {Frame::MaxSize, nullptr}, // answered
        {Frame::MaxSize + 1, "<closed>"},
        {16u * 1024u * 1024u, "<closed>"},
    };
    for (const auto& c : cases)
    {
        UniqueFd fd = ConnectUnixSocket(ServiceSocketPath("length", false));
        ASSERT_TRUE(fd.Valid());
        const std::string frame = FrameOfLength(c.length);
        std::thread sender([&] { SendAll(fd.Get(), frame); }); // may be cut off
        const std::string reply = ReadReply(fd.Get(), std::chrono::seconds(2));
        ::shutdown(fd.Get(), SHUT_RDWR);
        sender.join();
        EXPECT_EQ(reply, c.outcome ? c.outcome : std::to_string(c.length - EmptyRequestLength())) << c.length;
    }
}

// A service stuck on a client that reads nothing stays stuck until that
// client goes, so the bounds only need to exceed what a loaded machine
// takes: where the service does not hold up, the reply and the stop take a
// few ms.
constexpr std::chrono::seconds StuckLimit{10};

TEST_F(MessageConnectionTest, AClientThatReadsNothingHoldsOnlyItself)
{
    using Clock = std::chrono::steady_clock;
    auto serving = std::make_unique<Serving>("upper", Upper);
    // Requests sent as fast as the socket takes them, no reply ever read.
    UniqueFd flood = ConnectUnixSocket(ServiceSocketPath("upper", false));
    ASSERT_TRUE(flood.Valid());
    SetNonBlocking(flood.Get());
    std::string requests;
    for (int i = 0; i < 20000; ++i)
    {
        Frame frame;
        frame.id = static_cast<std::uint64_t>(i + 1);
        frame.message.SetData("message", "flood");
        requests += frame.Encode();
    }
    SendPending(flood.Get(), requests);
    // Once the count stands still the service reads no more of the flood:
    // its replies fill the socket and the queue (or a blocking send holds
    // the service).
    const auto floodSent = Clock::now();
    for (unsigned last = 0, still = 0; still < 4;)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const unsigned now = serving->service.RequestCount();
        still = now == last && now > 0 ? still + 1 : 0;
        last = now;
        ASSERT_TRUE(now > 0 || Clock::now() < floodSent + StuckLimit) << "the service read none of the flood";
    }

    {
        MessageConnection connection("upper", false);
        connection.Resume();
        auto promise = std::make_shared<std::promise<ConnectionEvent>>();
        Message m;
        m.SetData("message", "other");
        const auto asked = Clock::now();
        connection.SendWithReply(m, [promise](const ConnectionEvent& e) { promise->set_value(e); });
        auto future = promise->get_future();
        if (future.wait_for(StuckLimit) != std::future_status::ready)
        {
            ADD_FAILURE() << "no reply within " << StuckLimit.count() << " s while another client reads nothing";
            flood.Reset(); // lets a stuck service go on, so the test ends either way
        }
        std::string text;
        future.get().message.GetData("message", text);
        RecordProperty(
            "reply_ms",
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count()));
        EXPECT_EQ(text, "OTHER");
    }

    Message note;
    note.SetData("message", "news");
    for (int i = 0; i < 100; ++i)
        serving->service.Broadcast(note);
    const auto stopping = Clock::now();
    auto stopped = std::async(std::launch::async, [&] { serving.reset(); });
    const bool promptly = stopped.wait_for(StuckLimit) == std::future_status::ready;
    RecordProperty(
        "stop_ms",
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopping).count()));
    EXPECT_TRUE(promptly) << "Stop waits for a client that reads nothing";
    flood.Reset(); // lets a stuck service go on, so the test ends either way
    stopped.get();
}

// The user the service is run for is served, in each turn, before every
// other user whose requests are ready in it, wherever its connection stands
// among theirs: a flood of other users' requests cannot put it behind them.
TEST_F(MessageConnectionTest, TheServedUserIsServedFirstInEachTurn)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as other users";
    constexpr uid_t ServedUser = 60100;
    constexpr uid_t OtherUser = 65534;
    constexpr int OtherConnections = 12; // all accepted in one turn

    // Records who asked "turn", in the order served; "hold" keeps the
    // serving thread until `release`, while the others' requests queue up.
    std::mutex mutex;
    std::vector<uid_t> served;
    std::promise<void> holding;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    MessageService service(
        "turns", false,
        [&](const Message& request, uid_t peer) -> std::optional<Message> {
            std::string text;
            request.GetData("message", text);
            if (text == "hold")
            {
                holding.set_value();
                released.wait();
            }
            else if (text == "turn")
            {
                std::lock_guard<std::mutex> lock(mutex);
                served.push_back(peer);
            }
            return Upper(request, peer);
        },
        ServedUser);

    // Connected before the service runs, in this order: the served user's
    // connection is accepted after all of the others'.
    const std::string path = ServiceSocketPath("turns", false);
    std::vector<UniqueFd> others;
    for (int i = 0; i < OtherConnections; ++i)
    {
        others.push_back(ConnectAs(OtherUser, path));
        ASSERT_TRUE(others.back().Valid()) << "connection " << i << " as user " << OtherUser;
    }
    UniqueFd servedUser = ConnectAs(ServedUser, path);
    ASSERT_TRUE(servedUser.Valid()) << "connection as user " << ServedUser;
    UniqueFd root = ConnectUnixSocket(path);
    ASSERT_TRUE(root.Valid());

    std::thread serving([&] { service.Run(); });
    struct StopOnExit
    {
        MessageService& service;
        std::thread& thread;
        std::promise<void>& release;
        bool released = false;
        ~StopOnExit()
        {
            if (!released)
                release.set_value();
            service.Stop();
            thread.join();
        }
    } stop{service, serving, release};

    // Every connection is taken and answered once before the turn.
    for (auto& fd : others)
    {
        ASSERT_TRUE(SendRequest(fd.Get(), "ping", 1));
        ASSERT_EQ(ReadReply(fd.Get(), std::chrono::seconds(10)), "PING");
    }
    ASSERT_TRUE(SendRequest(servedUser.Get(), "ping", 1));
    ASSERT_EQ(ReadReply(servedUser.Get(), std::chrono::seconds(10)), "PING");

    ASSERT_TRUE(SendRequest(root.Get(), "hold", 1));
    ASSERT_EQ(holding.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    for (auto& fd : others)
        ASSERT_TRUE(SendRequest(fd.Get(), "turn", 2));
    ASSERT_TRUE(SendRequest(servedUser.Get(), "turn", 2));
    release.set_value();
    stop.released = true;
    EXPECT_EQ(ReadReply(root.Get(), std::chrono::seconds(10)), "HOLD");

    // All were ready in the same turn; all are answered.
    for (auto& fd : others)
        EXPECT_EQ(ReadReply(fd.Get(), std::chrono::seconds(10)), "TURN");
    EXPECT_EQ(ReadReply(servedUser.Get(), std::chrono::seconds(10)), "TURN");
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(served.size(), static_cast<std::size_t>(OtherConnections + 1));
    const auto position = std::find(served.begin(), served.end(), ServedUser) - served.begin();
    EXPECT_EQ(position, 0) << "the served user's request was answered after " << position << " of " << OtherConnections
                           << " other users' requests of the same turn";
}

// Which of the connection's handlers destroys it.
enum class Destroyer
{
    EventHandler, // on a message that is not a reply
    ReplyHandler
};

void PrintTo(Destroyer destroyer, std::ostream* os)
{
    *os << (destroyer == Destroyer::EventHandler ? "event handler" : "reply handler");
}

class MessageConnectionDestroyedInsideTest : public TestSupport::SandboxTest,
                                             public ::testing::WithParamInterface<Destroyer>
{};

TEST_P(MessageConnectionDestroyedInsideTest, NeitherWaitsForItselfNorRunsAnotherHandler)
{
    const Destroyer destroyer = GetParam();
    Serving serving("quiet", UpperOrSilent);
    auto connection = std::make_unique<MessageConnection>("quiet", false);
    std::atomic<int> calls{0};
    auto released = std::make_shared<Released>();
    std::future<void> gone = released->gone.get_future();
    connection->SetEventHandler([&calls, &connection, destroyer, released](const ConnectionEvent& e) {
        ++calls;
        if (destroyer == Destroyer::EventHandler && !e.IsError())
            connection.reset();
    });
    connection->Resume();
    ASSERT_FALSE(Request(*connection, "ping").IsError()); // the service has taken the connection

    // A request still waiting when the connection goes: its reply handler
    // must not run any more, nor may the event handler see a final event.
    Message silent;
    silent.SetData("message", "silent");
    connection->SendWithReply(silent, [&calls, released](const ConnectionEvent&) { ++calls; });
    while (serving.service.RequestCount() < 2)
        std::this_thread::yield();

    if (destroyer == Destroyer::EventHandler)
    {
        Message note;
        note.SetData("message", "news");
        serving.service.Broadcast(note);
        serving.service.Broadcast(note); // must not reach the handler
    }
    else
    {
        Message last;
        last.SetData("message", "last");
        connection->SendWithReply(last, [&calls, &connection, released](const ConnectionEvent&) {
            ++calls;
            connection.reset();
        });
    }
    released.reset();

    // The handlers go with the connection's state, once its thread is done.
    ASSERT_EQ(gone.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "the connection's thread still holds its handlers";
    EXPECT_EQ(connection, nullptr);
    EXPECT_EQ(calls.load(), 1); // the destroying call and no other
}

INSTANTIATE_TEST_SUITE_P(Handlers, MessageConnectionDestroyedInsideTest,
                         ::testing::Values(Destroyer::EventHandler, Destroyer::ReplyHandler));
