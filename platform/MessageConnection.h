#pragma once

#include "platform/Message.h"

#include <functional>
#include <memory>
#include <string>

namespace Tolmera::Platform
{

/// The three error events of a connection.
enum class ConnectionError
{
    None,               ///< not an error: the event carries a message
    Invalid,            ///< the service is missing, refused, or the connection was cancelled
    Interrupted,        ///< the peer dropped; the next send connects again
    TerminationImminent ///< the service announced that it is about to exit
};

/// What a connection delivers to its handlers: an error or a message.
struct ConnectionEvent
{
    ConnectionError error = ConnectionError::None;
    Message message;

    bool IsError() const { return error != ConnectionError::None; }
};

/// A connection to a named service over its Unix-domain socket (see
/// ServicePaths.h for where the sockets lie).
///
/// All handlers run on the connection's own thread, one at a time. Every
/// request sent with SendWithReply gets exactly one reply call: the reply
/// message, or Invalid (connection refused, cancelled), Interrupted (peer
/// dropped) or TerminationImminent (service exiting).
///
/// A connection to a privileged service accepts only a peer that runs as
/// root; any other peer counts as a missing service (Invalid).
///
/// After Cancel, pending and later requests get Invalid, and the event
/// handler gets one final Invalid event. The destructor cancels and waits
/// for the connection's thread: once it returns no handler runs any more.
/// A handler may destroy its own connection: the destructor then returns
/// without waiting, and no other handler runs (neither the pending replies
/// nor the final event); the thread ends once that handler has returned.
class MessageConnection
{
public:
    using Handler = std::function<void(const ConnectionEvent&)>;

    MessageConnection(const std::string& serviceName, bool privileged);
    ~MessageConnection();
    MessageConnection(const MessageConnection&) = delete;
    MessageConnection& operator=(const MessageConnection&) = delete;

    /// Set before Resume.
    void SetEventHandler(Handler handler);

    /// Starts the connection's thread, which connects to the service.
    void Resume();

    void Cancel();

    /// Whether the caller runs on the connection's thread, that is inside one
    /// of its handlers, where waiting for another handler would wait for ever.
    bool OnOwnThread() const;

    /// Sends a message that expects no reply.
    void Send(const Message& message);

    /// Sends a request; `reply` is called once with its outcome.
    void SendWithReply(const Message& message, Handler reply);

private:
    class Worker;
    std::shared_ptr<Worker> _worker; // shared with the connection's thread
};

} // namespace Tolmera::Platform
