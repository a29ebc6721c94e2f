// The soak's relay must break a transfer exactly where its script says,
// or the soak's figures mean nothing.
#include "tests/soak/FaultProxy.h"
#include "tests/support/LoopbackServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

namespace
{

using Soak::FaultProxy;

// The outcome of one request: every byte received, whether the end was a reset, and the time
// taken.
struct Received
{
    std::string bytes;
    bool reset = false; ///< the read failed with ECONNRESET (else it ended normally)
    double seconds = 0;
};

// One raw GET through the relay, read until the connection ends.
Received Get(const FaultProxy& proxy, const std::string& target, const std::string& extraHeaders = "")
{
    const auto started = std::chrono::steady_clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<unsigned short>(std::stoi(proxy.BaseUrl().substr(17))));
    Received received;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
    {
        // Connection: close makes the origin end the stream after its answer, so the loop below
        // stops at that end or at the relay's fault.
        const std::string request =
            "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extraHeaders + "\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[8192];
        for (;;)
        {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0)
                received.bytes.append(buffer, static_cast<std::size_t>(n));
            else
            {
                // A read of 0 is a normal end; only ECONNRESET counts as a reset.
                received.reset = n < 0 && errno == ECONNRESET;
                break;
            }
        }
    }
    ::close(fd);
    received.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return received;
}

// The head's length including its blank line, or the whole answer when there is no blank line.
std::size_t HeadLength(const std::string& answer)
{
    const std::size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? answer.size() : end + 4;
}

class FaultProxyTest : public ::testing::Test
{
protected:
    FaultProxyTest()
    {
        // A repeating alphabet, so a misplaced or lost byte shows in the comparisons.
        for (std::size_t i = 0; i < body.size(); ++i)
            body[i] = static_cast<char>('a' + i % 26);
        origin.ServeBody("/downloads/file.bin", body);
        origin.ServeBody("/api/resources/soft/x/mac/latest", "{\"resources\": []}");
    }

    std::string body = std::string(100000, '\0');
    TestSupport::LoopbackServer origin;
    FaultProxy proxy{origin.Port()};
};

TEST_F(FaultProxyTest, EachFaultBreaksTheAnswerAtItsByte)
{
    struct Case
    {
        const char* name;
        FaultProxy::FaultKind kind;
        double at;
        bool reset;
    };
    // With the 100000-byte body, 0.25 must deliver exactly 25000 body bytes and 0.5 exactly 50000,
    // while 0.0 gives the whole head and no body.
    const Case cases[] = {
        {"reset mid-body", FaultProxy::FaultKind::Reset, 0.25, true},
        {"orderly close mid-body", FaultProxy::FaultKind::Orderly, 0.5, false},
        {"orderly close at the body's start", FaultProxy::FaultKind::Orderly, 0.0, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        FaultProxy::Script script;
        // Each SetScript restarts the numbering, so the first Get takes the fault and the second
        // finds the list used up.
        script.installerFaults = {{c.kind, c.at, 0}};
        proxy.SetScript(script);
        const Received received = Get(proxy, "/downloads/file.bin");
        const std::size_t head = HeadLength(received.bytes);
        EXPECT_EQ(received.bytes.size() - head, static_cast<std::size_t>(c.at * static_cast<double>(body.size())));
        EXPECT_EQ(received.bytes.substr(head), body.substr(0, received.bytes.size() - head));
        EXPECT_EQ(received.reset, c.reset);
        // The next connection is clean.
        const Received next = Get(proxy, "/downloads/file.bin");
        EXPECT_EQ(next.bytes.substr(HeadLength(next.bytes)), body);
    }
    // Stats restart with each SetScript, so only the last case's two connections count.
    EXPECT_EQ(proxy.GetStats().installerConnections, 2);
}

TEST_F(FaultProxyTest, AFaultInTheHeadCutsBeforeTheBody)
{
    FaultProxy::Script script;
    script.installerFaults = {{FaultProxy::FaultKind::Orderly, -0.5, 0}};
    proxy.SetScript(script);
    const Received received = Get(proxy, "/downloads/file.bin");
    // Half of the head arrives: more than a few bytes, but never its blank line.
    EXPECT_GT(received.bytes.size(), 5u);
    EXPECT_EQ(received.bytes.find("\r\n\r\n"), std::string::npos) << received.bytes;
}

TEST_F(FaultProxyTest, AStallDelaysTheRestWhichThenArrivesWhole)
{
    FaultProxy::Script script;
    script.installerFaults = {{FaultProxy::FaultKind::Stall, 0.5, 400}};
    proxy.SetScript(script);
    const Received received = Get(proxy, "/downloads/file.bin");
    EXPECT_EQ(received.bytes.substr(HeadLength(received.bytes)), body);
    // 400 ms is below LongStallMs, so it counts as a short stall.
    EXPECT_GE(received.seconds, 0.4);
    EXPECT_EQ(proxy.GetStats().shortStalls, 1);
}

TEST_F(FaultProxyTest, HooksFireAtTheFilePositionAndOnTheHeldDescription)
{
    std::atomic<int> position{0};
    std::atomic<int> held{0};
    FaultProxy::Script script;
    // A resumed answer from byte 60000: the hook counts the range start.
    script.notifyAtFilePosition = 70000;
    script.onFilePosition = [&] { ++position; };
    script.holdDescriptionAt = 0.5;
    script.onDescriptionHeld = [&] { ++held; };
    proxy.SetScript(script);

    // The resumed answer carries bytes 60000 to 99999, so the notify falls 10000 bytes into its
    // body, and its end is the file's last byte, which sets LastInstallerByte.
    const Received resumed = Get(proxy, "/downloads/file.bin", "Range: bytes=60000-\r\n");
    EXPECT_EQ(resumed.bytes.substr(HeadLength(resumed.bytes)), body.substr(60000));
    EXPECT_EQ(position, 1);
    EXPECT_NE(proxy.LastInstallerByte(), std::chrono::steady_clock::time_point{});
    // The hook does not close the client, so the relay waits up to 3 s for it to go and then sends
    // the rest of the answer.
    const Received description = Get(proxy, "/api/resources/soft/x/mac/latest");
    EXPECT_EQ(held, 1);
    EXPECT_NE(description.bytes.find("{\"resources\": []}"), std::string::npos);
    EXPECT_TRUE(proxy.GetStats().descriptionHeld);
}

} // namespace
