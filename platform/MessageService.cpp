#include "platform/MessageService.h"

#include "platform/ServicePaths.h"

#include <atomic>
#include <deque>
#include <list>
#include <mutex>
#include <poll.h>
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

    Loop(UniqueFd listener, RequestHandler handler) : _listener(std::move(listener)), _handler(std::move(handler)) {}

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

            std::vector<pollfd> fds;
            fds.push_back({_wake.ReadFd(), POLLIN, 0});
            fds.push_back({_listener.Get(), POLLIN, 0});
            for (auto& client : _clients)
                fds.push_back({client.fd.Get(), POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0)
                continue;
            if (fds[0].revents)
                _wake.Drain();
            if (fds[1].revents & POLLIN)
                Accept();

            std::size_t i = 2;
            for (auto it = _clients.begin(); it != _clients.end() && i < fds.size(); ++i)
            {
                if (fds[i].revents && !Serve(*it))
                    it = _clients.erase(it);
                else
                    ++it;
            }
        }
    }

    unsigned RequestCount() const { return _requests.load(); }

private:
    struct Client
    {
        UniqueFd fd;
        uid_t uid = 0;
        std::string buffer;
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
                for (auto& client : _clients)
                    WriteAll(client.fd.Get(), bytes);
                break;
            }
            }
        }
        return true;
    }

    void Accept()
    {
        UniqueFd fd(::accept4(_listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd.Valid())
            return;
        Client client;
        if (!PeerUserId(fd.Get(), client.uid))
            return;
        client.fd = std::move(fd);
        _clients.push_back(std::move(client));
    }

    // False when the client is gone or spoke garbage.
    bool Serve(Client& client)
    {
        char chunk[65536];
        const ssize_t n = ::read(client.fd.Get(), chunk, sizeof(chunk));
        if (n <= 0)
            return false;
        client.buffer.append(chunk, static_cast<std::size_t>(n));
        Frame request;
        int taken = 0;
        while ((taken = Frame::Extract(client.buffer, request)) == 1)
        {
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
            if (!WriteAll(client.fd.Get(), answer.Encode()))
                return false;
        }
        return taken == 0;
    }

    UniqueFd _listener;
    RequestHandler _handler;
    WakePipe _wake;
    std::mutex _mutex;
    std::deque<std::pair<Command, Message>> _commands;
    std::list<Client> _clients;
    std::uint64_t _lastId = 0;
    std::atomic<unsigned> _requests{0};
};

MessageService::MessageService(const std::string& serviceName, bool privileged, RequestHandler handler)
    : _path(ServiceSocketPath(serviceName, privileged)),
      _loop(std::make_unique<Loop>(ListenUnixSocket(_path), std::move(handler)))
{
}

MessageService::~MessageService()
{
    _loop.reset();
    ::unlink(_path.c_str());
}

void MessageService::Run() { _loop->Run(); }
void MessageService::Stop() { _loop->Post(Loop::Command::Stop); }
void MessageService::Broadcast(const Message& message) { _loop->Post(Loop::Command::Broadcast, message); }
void MessageService::AnnounceTermination() { _loop->Post(Loop::Command::Terminate); }
void MessageService::DropClients() { _loop->Post(Loop::Command::Drop); }
unsigned MessageService::RequestCount() const { return _loop->RequestCount(); }

} // namespace Tolmera::Platform
