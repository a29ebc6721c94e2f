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
/// at a time, in arrival order. The other operations may be called from any
/// thread while Run() is serving.
class MessageService
{
public:
    /// Receives a request and the user id of the client that sent it;
    /// returns the reply, or nothing to leave the request unanswered.
    using RequestHandler = std::function<std::optional<Message>(const Message& request, uid_t peer)>;

    /// Binds the socket; throws std::system_error when it cannot.
    MessageService(const std::string& serviceName, bool privileged, RequestHandler handler);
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
