#include "platform/MessageConnection.h"

#include "platform/ServicePaths.h"
#include "platform/UnixSocket.h"

#include <deque>
#include <map>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace Tolmera::Platform
{

// The connection's state. Its thread holds a share of it, so a connection
// destroyed from one of its own handlers leaves the state alive until that
// handler has returned and the thread has ended.
class MessageConnection::Worker : public std::enable_shared_from_this<Worker>
{
public:
    Worker(const std::string& serviceName, bool privileged)
        : _path(ServiceSocketPath(serviceName, privileged)), _privileged(privileged)
    {
    }

    /// Cancels and ends the thread. From another thread it waits until the
    /// thread has delivered the cancel's outcomes and ended. From the
    /// thread itself (inside a handler) it cannot wait; the thread then runs
    /// no handler any more and ends once the current one returns.
    void Stop()
    {
        std::thread thread;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _cancelRequested = true;
            _quit = true;
            thread = std::move(_thread);
        }
        _wake.Notify();
        if (!thread.joinable())
            return;
        if (thread.get_id() == std::this_thread::get_id())
        {
            _abandoned = true;
            thread.detach();
        }
        else
            thread.join();
    }

    bool OnOwnThread() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _threadId == std::this_thread::get_id();
    }

    void SetEventHandler(Handler handler) { _eventHandler = std::move(handler); }

    void Resume()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_threadId != std::thread::id())
            return;
        _thread = std::thread([self = shared_from_this()] { self->Run(); });
        _threadId = _thread.get_id();
    }

    void Cancel()
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _cancelRequested = true;
        }
        _wake.Notify();
    }

    void Enqueue(const Message& message, Handler reply)
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _outgoing.push_back({message, std::move(reply)});
        }
        _wake.Notify();
    }

private:
    struct Outgoing
    {
        Message message;
        Handler reply;
    };

    enum class Link
    {
        Connected,
        Dropped, // peer went away; the next send dials again
        Invalid  // refused or cancelled, for good
    };

    void Run()
    {
        Dial();
        std::string buffer;
        for (;;)
        {
            bool cancel = false, quit = false;
            std::deque<Outgoing> outgoing;
            {
                std::lock_guard<std::mutex> lock(_mutex);
                cancel = _cancelRequested;
                quit = _quit;
                outgoing.swap(_outgoing);
            }
            if (cancel && !_cancelled)
            {
                _cancelled = true;
                MakeInvalid();
            }
            for (auto& item : outgoing)
                Transmit(item);
            if (quit || _abandoned)
                return;

            pollfd fds[2] = {{_wake.ReadFd(), POLLIN, 0}, {_fd.Get(), POLLIN, 0}};
            const nfds_t count = _fd.Valid() ? 2 : 1;
            if (::poll(fds, count, -1) < 0)
                continue;
            if (fds[0].revents)
                _wake.Drain();
            if (count == 2 && fds[1].revents)
                ReadFromPeer(buffer);
        }
    }

    void Dial()
    {
        _fd = ConnectUnixSocket(_path);
        uid_t peer = 0;
        if (_fd.Valid() && _privileged && (!PeerUserId(_fd.Get(), peer) || peer != 0))
            _fd.Reset();
        if (_fd.Valid())
        {
            _link = Link::Connected;
            return;
        }
        MakeInvalid();
    }

    void Transmit(Outgoing& item)
    {
        if (_link == Link::Dropped && !_cancelled)
            Dial();
        if (_link != Link::Connected)
        {
            Deliver(item.reply, ConnectionError::Invalid);
            return;
        }
        Frame frame;
        frame.id = ++_lastId;
        frame.message = item.message;
        if (item.reply)
            _pending.emplace(frame.id, std::move(item.reply));
        if (!SendAll(_fd.Get(), frame.Encode()))
            PeerDropped();
    }

    void ReadFromPeer(std::string& buffer)
    {
        char chunk[65536];
        const ssize_t n = ::read(_fd.Get(), chunk, sizeof(chunk));
        if (n <= 0)
        {
            buffer.clear();
            PeerDropped();
            return;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
        Frame frame;
        int taken = 0;
        while ((taken = Frame::Extract(buffer, frame)) == 1)
        {
            if (frame.kind == Frame::Kind::TerminationImminent)
            {
                Deliver(_eventHandler, ConnectionError::TerminationImminent);
                FailPending(ConnectionError::TerminationImminent);
                continue;
            }
            ConnectionEvent event;
            event.message = frame.message;
            if (frame.replyTo == 0)
            {
                Call(_eventHandler, event);
                continue;
            }
            auto it = _pending.find(frame.replyTo);
            if (it == _pending.end())
                continue;
            Handler reply = std::move(it->second);
            _pending.erase(it);
            Call(reply, event);
        }
        if (taken < 0)
        {
            buffer.clear();
            PeerDropped();
        }
    }

    void PeerDropped()
    {
        _fd.Reset();
        _link = Link::Dropped;
        Deliver(_eventHandler, ConnectionError::Interrupted);
        FailPending(ConnectionError::Interrupted);
    }

    void MakeInvalid()
    {
        const bool wasInvalid = _link == Link::Invalid;
        _fd.Reset();
        _link = Link::Invalid;
        // The connection learns first, so whoever waits on a reply finds
        // the connection already marked when the reply arrives.
        if (!wasInvalid)
            Deliver(_eventHandler, ConnectionError::Invalid);
        FailPending(ConnectionError::Invalid);
    }

    void FailPending(ConnectionError error)
    {
        std::map<std::uint64_t, Handler> pending;
        pending.swap(_pending);
        for (auto& entry : pending)
            Deliver(entry.second, error);
    }

    void Deliver(const Handler& handler, ConnectionError error) const
    {
        ConnectionEvent event;
        event.error = error;
        Call(handler, event);
    }

    // Every handler runs through here: once a handler has destroyed the
    // connection, its owner is gone and no other handler may run.
    void Call(const Handler& handler, const ConnectionEvent& event) const
    {
        if (handler && !_abandoned)
            handler(event);
    }

    const std::string _path;
    const bool _privileged;
    Handler _eventHandler;

    // Shared with the callers' threads.
    mutable std::mutex _mutex;
    std::deque<Outgoing> _outgoing;
    bool _cancelRequested = false;
    bool _quit = false;
    WakePipe _wake;

    // The connection thread's own.
    UniqueFd _fd;
    Link _link = Link::Dropped;
    bool _cancelled = false;
    std::uint64_t _lastId = 0;
    std::map<std::uint64_t, Handler> _pending;
    bool _abandoned = false; // set by Stop when a handler destroyed the connection

    // Under _mutex.
    std::thread _thread;
    std::thread::id _threadId;
};

MessageConnection::MessageConnection(const std::string& serviceName, bool privileged)
    : _worker(std::make_shared<Worker>(serviceName, privileged))
{
}

MessageConnection::~MessageConnection()
{
    _worker->Stop();
}

bool MessageConnection::OnOwnThread() const
{
    return _worker->OnOwnThread();
}

void MessageConnection::SetEventHandler(Handler handler)
{
    _worker->SetEventHandler(std::move(handler));
}

void MessageConnection::Resume()
{
    _worker->Resume();
}

void MessageConnection::Cancel()
{
    _worker->Cancel();
}

void MessageConnection::Send(const Message& message)
{
    _worker->Enqueue(message, Handler());
}

void MessageConnection::SendWithReply(const Message& message, Handler reply)
{
    _worker->Enqueue(message, std::move(reply));
}

} // namespace Tolmera::Platform
