#include "platform/MessageService.h"

#include "platform/ServicePaths.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <list>
#include <mutex>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace Tolmera::Platform
{

class MessageService::Loop
{
public:
    enum class Command
    {
        Stop,
        Broadcast,
        Terminate,
        Drop
    };

    Loop(UniqueFd listener, RequestHandler handler, std::optional<uid_t> servedUser)
        : _listener(std::move(listener)), _handler(std::move(handler)), _servedUser(servedUser)
    {
        // A connection that is gone before accept() must not block the loop.
        SetNonBlocking(_listener.Get());
    }

    void Post(Command command, const Message& message = Message())
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _commands.push_back({command, message});
        }
        _wake.Notify();
    }

    void Run()
    {
        for (;;)
        {
            if (!RunCommands())
                return;

            const auto now = Clock::now();
            const bool listening = now >= _acceptResumes;
            std::vector<pollfd> fds;
            fds.push_back({_wake.ReadFd(), POLLIN, 0});
            fds.push_back({listening ? _listener.Get() : -1, POLLIN, 0});
            for (auto& client : _clients)
            {
                short events = client.output.size() < OutputPause && client.input.size() < InputLimit ? POLLIN : 0;
                if (!client.output.empty())
                    events |= POLLOUT;
                fds.push_back({client.fd.Get(), events, 0});
            }
            int timeout = -1;
            if (!listening)
                timeout = static_cast<int>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(_acceptResumes - now).count() + 1);
            if (::poll(fds.data(), fds.size(), timeout) < 0)
                continue;
            if (fds[0].revents)
                _wake.Drain();

            // Root's and the served user's clients first, however many other
            // users' are ready.
            // Clients accepted now are polled from the next round on.
            std::vector<std::pair<std::list<Client>::iterator, short>> ready;
            std::size_t i = 2;
            for (auto it = _clients.begin(); it != _clients.end() && i < fds.size(); ++it, ++i)
                if (fds[i].revents)
                    ready.emplace_back(it, fds[i].revents);
            std::stable_partition(ready.begin(), ready.end(),
                                  [this](const auto& r) { return ServedFirst(r.first->uid); });
            for (const auto& [client, revents] : ready)
                if (!Serve(*client, revents))
                    _clients.erase(client);
            if (fds[1].revents & POLLIN)
                Accept();
        }
    }

    unsigned RequestCount() const { return _requests.load(); }

private:
    using Clock = std::chrono::steady_clock;

    // A full input holds a complete frame (or a length above the limit), so
    // nothing more is read until that frame has been answered.
    static constexpr std::size_t InputLimit = sizeof(std::uint32_t) + Frame::MaxSize;

    // New connections of all users but root together: a burst, then a
    // steady rate.
    class ConnectionBudget
    {
    public:
        bool Take(Clock::time_point now)
        {
            const double refill = std::chrono::duration<double>(now - _last).count() * OtherUsersConnectionsPerSecond;
            _last = now;
            _tokens = std::min<double>(OtherUsersConnectionBurst, _tokens + refill);
            if (_tokens < 1)
                return false;
            _tokens -= 1;
            return true;
        }

    private:
        double _tokens = OtherUsersConnectionBurst;
        Clock::time_point _last = Clock::now();
    };

    struct Client
    {
        UniqueFd fd;
        uid_t uid = 0;
        std::string input;
        std::string output;
    };

    bool RunCommands()
    {
        std::deque<std::pair<Command, Message>> commands;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            commands.swap(_commands);
        }
        for (auto& [command, message] : commands)
        {
            switch (command)
            {
            case Command::Stop:
                // One try to hand over what is queued (a termination notice);
                // a peer that does not take it now does not hold the stop.
                for (auto& client : _clients)
                    SendPending(client.fd.Get(), client.output);
                _clients.clear();
                return false;
            case Command::Drop:
                _clients.clear();
                break;
            case Command::Broadcast:
            case Command::Terminate:
            {
                Frame frame;
                frame.kind = command == Command::Broadcast ? Frame::Kind::Message : Frame::Kind::TerminationImminent;
                frame.message = message;
                const std::string bytes = frame.Encode();
                for (auto it = _clients.begin(); it != _clients.end();)
                {
                    it->output += bytes;
                    if (Flush(*it))
                        ++it;
                    else
                        it = _clients.erase(it);
                }
                break;
            }
            }
        }
        return true;
    }

    // A queue that refills as fast as it is emptied must not keep the
    // clients waiting: a bounded number per turn.
    void Accept()
    {
        const rlim_t descriptors = SoftDescriptorLimit();
        for (std::size_t turn = 0; turn < AcceptsPerTurn; ++turn)
        {
            UniqueFd fd(::accept4(_listener.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!fd.Valid())
            {
                if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
                    continue;
                // Out of descriptors or memory the listener stays readable:
                // wait instead of spinning on it.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                    _acceptResumes = Clock::now() + std::chrono::milliseconds(AcceptBackoffMs);
                return;
            }
            Client client;
            if (!PeerUserId(fd.Get(), client.uid))
                continue;
            if (!Admits(client.uid, fd.Get(), descriptors))
                continue; // closed at once
            client.fd = std::move(fd);
            _clients.push_back(std::move(client));
        }
    }

    bool ServedFirst(uid_t uid) const { return uid == 0 || uid == _servedUser; }

    bool Admits(uid_t uid, int fd, rlim_t descriptors)
    {
        std::size_t own = 0, others = 0;
        for (const auto& c : _clients)
        {
            own += c.uid == uid;
            others += !ServedFirst(c.uid);
        }
        if (own >= MaxConnectionsPerUser)
            return false;
        if (ServedFirst(uid))
            return true;
        // Descriptors are handed out lowest first: one this high means that
        // all below it are taken.
        if (others >= MaxOtherUsersConnections || static_cast<rlim_t>(fd) + DescriptorsKeptForRoot >= descriptors)
            return false;
        return _otherUsersBudget.Take(Clock::now());
    }

    static rlim_t SoftDescriptorLimit()
    {
        rlimit limit = {};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
            return RLIM_INFINITY;
        return limit.rlim_cur;
    }

    // False when the client is to be dropped: gone, spoke garbage, or does
    // not take its replies.
    bool Serve(Client& client, short revents)
    {
        if ((revents & POLLOUT) && !Flush(client))
            return false;
        if (revents & POLLIN)
        {
            char chunk[InputLimit];
            const ssize_t n = ::read(client.fd.Get(), chunk, InputLimit - client.input.size());
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                return false;
            if (n > 0)
                client.input.append(chunk, static_cast<std::size_t>(n));
        }
        else if (revents & (POLLERR | POLLHUP | POLLNVAL))
        {
            return false;
        }
        return Handle(client) && Flush(client);
    }

    // Answers the complete requests in the input while the client's reply
    // queue has room; the rest waits until the peer has read.
    bool Handle(Client& client)
    {
        Frame request;
        while (client.output.size() < OutputPause)
        {
            const int taken = Frame::Extract(client.input, request);
            if (taken <= 0)
                return taken == 0;
            if (request.kind != Frame::Kind::Message)
                continue;
            ++_requests;
            std::optional<Message> reply = _handler(request.message, client.uid);
            if (!reply)
                continue;
            Frame answer;
            answer.id = ++_lastId;
            answer.replyTo = request.id;
            answer.message = *reply;
            client.output += answer.Encode();
        }
        return true;
    }

    static bool Flush(Client& client)
    {
        return SendPending(client.fd.Get(), client.output) && client.output.size() < OutputLimit;
    }

    UniqueFd _listener;
    RequestHandler _handler;
    const std::optional<uid_t> _servedUser;
    WakePipe _wake;
    std::mutex _mutex;
    std::deque<std::pair<Command, Message>> _commands;
    std::list<Client> _clients;
    std::uint64_t _lastId = 0;
    std::atomic<unsigned> _requests{0};
    Clock::time_point _acceptResumes{};
    ConnectionBudget _otherUsersBudget;
};

MessageService::MessageService(const std::string& serviceName, bool privileged, RequestHandler handler,
                               std::optional<uid_t> servedUser)
    : _path(ServiceSocketPath(serviceName, privileged)),
      _loop(std::make_unique<Loop>(ListenUnixSocket(_path), std::move(handler), servedUser))
{
}

MessageService::~MessageService()
{
    _loop.reset();
    ::unlink(_path.c_str());
}

void MessageService::Run()
{
    _loop->Run();
}
void MessageService::Stop()
{
    _loop->Post(Loop::Command::Stop);
}
void MessageService::Broadcast(const Message& message)
{
    _loop->Post(Loop::Command::Broadcast, message);
}
void MessageService::AnnounceTermination()
{
    _loop->Post(Loop::Command::Terminate);
}
void MessageService::DropClients()
{
    _loop->Post(Loop::Command::Drop);
}
unsigned MessageService::RequestCount() const
{
    return _loop->RequestCount();
}

} // namespace Tolmera::Platform
