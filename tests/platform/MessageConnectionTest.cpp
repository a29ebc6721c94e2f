#include "platform/MessageConnection.h"

#include "platform/MessageService.h"
#include "platform/ServicePaths.h"
#include "tests/support/HelperFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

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
        return _cv.wait_for(lock, std::chrono::seconds(5), [&] {
            return std::find(_errors.begin(), _errors.end(), error) != _errors.end();
        });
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
    struct stat st{};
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
