#pragma once

#include "platform/Message.h"
#include "platform/UnixSocket.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace Tolmera::Platform
{

/// The serving end of a named service: listens on the service's socket
/// (ServicePaths.h) and answers the requests of its clients.
///
/// Run() serves on the calling thread until Stop(); requests are handled one
/// at a time, in each connection's arrival order. The other operations may
/// be called from any thread while Run() is serving.
///
/// No client can hold the service up for the others: sockets never block
/// the serving thread (replies wait in a per-connection queue; a connection
/// whose queue holds OutputPause bytes is not read until its peer has taken
/// them, and one that reaches OutputLimit is closed), a frame longer than
/// Frame::MaxSize closes its connection, each user keeps at most
/// MaxConnectionsPerUser connections open (further ones are closed at once),
/// and when accepting fails for want of descriptors or memory the service
/// waits AcceptBackoffMs before it tries again.
///
/// Nor can other users hold it up for root or for the user the service is
/// run for (the served user, when one is given): both are served alike.
/// Accepting and serving take turns (at most AcceptsPerTurn connections are
/// accepted before the clients are served again), their connections are
/// served first in each turn, and a new connection of any other user is
/// closed at once when those users together already hold
/// MaxOtherUsersConnections, when it would take one of the last
/// DescriptorsKeptForRoot descriptors below the soft RLIMIT_NOFILE, or when
/// their shared budget of new connections is spent (OtherUsersConnectionBurst
/// at once, refilled by OtherUsersConnectionsPerSecond).
class MessageService
{
public:
    static constexpr std::size_t MaxConnectionsPerUser = 32;
    static constexpr std::size_t OutputPause = 64u * 1024u;
    static constexpr std::size_t OutputLimit = 1024u * 1024u;
    static constexpr int AcceptBackoffMs = 100;
    static constexpr std::size_t AcceptsPerTurn = 16;
    static constexpr std::size_t MaxOtherUsersConnections = 128;
    static constexpr std::size_t DescriptorsKeptForRoot = 64;
    static constexpr unsigned OtherUsersConnectionBurst = 32;
    static constexpr unsigned OtherUsersConnectionsPerSecond = 100;

    /// Receives a request and the user id of the client that sent it;
    /// returns the reply, or nothing to leave the request unanswered.
    using RequestHandler = std::function<std::optional<Message>(const Message& request, uid_t peer)>;

    /// Binds the socket; throws std::system_error when it cannot.
    /// `servedUser` is served as root is (see above); the handler still
    /// decides what each user is answered.
    MessageService(const std::string& serviceName, bool privileged, RequestHandler handler,
                   std::optional<uid_t> servedUser = std::nullopt);
    ~MessageService(); ///< removes the socket file
    MessageService(const MessageService&) = delete;
    MessageService& operator=(const MessageService&) = delete;

    const std::string& SocketPath() const { return _path; }

    void Run();
    void Stop();

    /// Sends every connected client a message that is not a reply.
    void Broadcast(const Message& message);

    /// Tells every connected client that the service is about to exit.
    void AnnounceTermination();

    /// Closes every client connection (the clients see the peer drop).
    void DropClients();

    /// Number of requests handled so far.
    unsigned RequestCount() const;

private:
    class Loop;
    std::string _path;
    std::unique_ptr<Loop> _loop;
};

} // namespace Tolmera::Platform
