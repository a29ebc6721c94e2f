/*
 * Runs a loopback TCP relay that throttles the server-to-client direction of each connection after
 * a set time. The constructor binds the listener and starts one acceptor thread. For every client
 * it accepts, the acceptor connects a fresh socket to the server and starts one relay thread for
 * the pair. Every thread polls with a short timeout and checks the shared atomic _stop, so the
 * destructor can set it, join the acceptor, and then join the relays, whose list only the acceptor
 * grows.
 */
#include "tests/support/TrickleRelay.h"

#include "basictools/UniqueFd.h"
#include "basictools/WriteAll.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <stdexcept>
#include <thread>
#include <vector>

namespace TestSupport
{

using Tolmera::UniqueFd;
using Clock = std::chrono::steady_clock;

class TrickleRelay::Impl
{
public:
    Impl(unsigned short serverPort, int fullSpeedMs, int trickleMs, int limitMs)
        : _serverPort(serverPort), _fullSpeed(fullSpeedMs), _trickle(trickleMs), _limit(limitMs)
    {
        _listener.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // Port 0 lets the kernel pick a free port; getsockname then reads back which one was
        // chosen, into the same address.
        sockaddr_in address = Loopback(0);
        socklen_t length = sizeof address;
        if (!_listener.Valid() || ::bind(_listener.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(_listener.Get(), 16) != 0 ||
            ::getsockname(_listener.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("the relay cannot listen");
        _port = ntohs(address.sin_port);
        // The thread starts last, once every member it reads has been set.
        _acceptor = std::thread([this] { Accept(); });
    }

    ~Impl()
    {
        // Accept and Relay notice the flag within one poll timeout (20 ms and 5 ms).
        _stop = true;
        _acceptor.join();
        for (auto& relay : _relays)
            relay.join();
    }

    unsigned short Port() const { return _port; }

private:
    static sockaddr_in Loopback(unsigned short port)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    void Accept()
    {
        while (!_stop)
        {
            pollfd ready{_listener.Get(), POLLIN, 0};
            // The 20 ms wait limits how long the loop can go without looking at _stop.
            if (::poll(&ready, 1, 20) <= 0)
                continue;
            UniqueFd client(::accept4(_listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client.Valid())
                continue;
            UniqueFd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            const sockaddr_in address = Loopback(_serverPort);
            // If the server cannot be reached, `client` leaves scope here and its socket is
            // closed, so the client sees the connection end at once.
            if (!server.Valid() ||
                ::connect(server.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
                continue;
            // The thread's callable owns both sockets; they are closed when Relay returns and the
            // callable is destroyed, which is how the connection ends for both sides.
            _relays.emplace_back([this, c = std::make_shared<UniqueFd>(std::move(client)),
                                  s = std::make_shared<UniqueFd>(std::move(server))] { Relay(c->Get(), s->Get()); });
        }
    }

    void Relay(int client, int server)
    {
        const auto start = Clock::now();
        // Two deadlines per connection: with fullSpeedMs 300 and limitMs 20000, bytes flow freely
        // until 0.3 s and the connection is cut at 20 s.
        const auto trickleFrom = start + std::chrono::milliseconds(_fullSpeed);
        const auto end = start + std::chrono::milliseconds(_limit);
        // Server bytes wait here until the current phase lets them go to the client.
        std::deque<char> toClient;
        auto nextByte = Clock::now();
        std::vector<char> buffer(64 * 1024);
        while (!_stop && Clock::now() < end)
        {
            pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(fds, 2, 5) < 0)
                return;
            if (fds[0].revents)
            {
                // Client bytes are never throttled; if the client closes (0) or a read fails, the
                // connection ends at once and any queued server bytes are dropped.
                const ssize_t n = ::recv(client, buffer.data(), buffer.size(), 0);
                if (n <= 0 || !Tolmera::WriteAll(server, buffer.data(), static_cast<std::size_t>(n)))
                    return;
            }
            if (fds[1].revents)
            {
                const ssize_t n = ::recv(server, buffer.data(), buffer.size(), 0);
                // After the server closes, the loop keeps going while bytes are still queued, so
                // the trickle keeps delivering them until the limit.
                if (n <= 0 && toClient.empty())
                    return;
                if (n > 0)
                    toClient.insert(toClient.end(), buffer.data(), buffer.data() + n);
            }
            const auto now = Clock::now();
            if (now < trickleFrom)
            {
                // Before trickleFrom, the whole queue is sent on every pass.
                const std::vector<char> all(toClient.begin(), toClient.end());
                toClient.clear();
                if (!all.empty() && !Tolmera::WriteAll(client, all.data(), all.size()))
                    return;
            }
            else if (!toClient.empty() && now >= nextByte)
            {
                // After trickleFrom, at most one byte goes out per pass, and only once _trickle ms
                // have passed. With trickleMs 100, a 500-byte record would need 50 s, so under the
                // default 20 s limit about 200 bytes reach the client before the cut.
                const char byte = toClient.front();
                toClient.pop_front();
                if (!Tolmera::WriteAll(client, &byte, 1))
                    return;
                nextByte = now + std::chrono::milliseconds(_trickle);
            }
        }
    }

    // Port of the server that each accepted client is connected to.
    unsigned short _serverPort;
    // These three are the constructor's milliseconds, read unchanged by every relay thread.
    int _fullSpeed;
    int _trickle;
    int _limit;
    UniqueFd _listener;
    unsigned short _port = 0;
    // Set only by the destructor and read by every thread.
    std::atomic<bool> _stop{false};
    std::thread _acceptor;
    std::vector<std::thread> _relays; // written by the acceptor only; joined after it
};

TrickleRelay::TrickleRelay(unsigned short serverPort, int fullSpeedMs, int trickleMs, int limitMs)
    : _impl(std::make_unique<Impl>(serverPort, fullSpeedMs, trickleMs, limitMs))
{
}

// Defined here, where Impl is complete, so the unique_ptr can destroy it; Impl's destructor stops
// and joins every thread.
TrickleRelay::~TrickleRelay() = default;

unsigned short TrickleRelay::Port() const
{
    return _impl->Port();
}

} // namespace TestSupport
