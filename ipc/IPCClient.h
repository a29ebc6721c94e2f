#pragma once

#include "ipc/IMessageClient.h"

#include <functional>
#include <future>
#include <memory>
#include <string>

namespace Tolmera::Platform
{
class MessageConnection;
struct ConnectionEvent;
} // namespace Tolmera::Platform

namespace Tolmera::IPC
{

/// The message client over the platform's service connections
/// (platform/MessageConnection.h): the service `service` is reached as
/// MachServicePrefix + service, in the privileged services' folder when
/// `privileged` is set (and only when it runs as root).
///
/// Messages are dictionaries {SourceKey: name (string), MessageKey: text
/// (data)}; replies and unsolicited messages carry their text as data under
/// MessageKey. The connection's handlers run on the connection's thread;
/// the reply crosses to the waiting thread through a promise and future.
///
/// The destructor disconnects: it cancels the connection, awaits a pending
/// reply and releases the connection, which waits for the connection's
/// final event, so no handler runs once the client is gone. The message
/// handler may destroy the client: the destructor then waits for nothing
/// and the pending request's reply is dropped.
///
/// Tests point the service folders at a temporary folder through the
/// environment variables described in platform/ServicePaths.h.
class IPCClient : public IMessageClient
{
public:
    using MessageHandler = std::function<void(const std::string& message)>;

    /// `timeoutMs` is how long WaitForReply waits (0: no limit); `handler`
    /// receives the messages that arrive without a request (may be empty).
    IPCClient(const std::string& name, const std::string& service, MessageHandler handler, int timeoutMs,
              bool privileged, bool connectNow);
    IPCClient(const std::string& name, const std::string& service, int timeoutMs, bool privileged, bool connectNow);
    ~IPCClient() override;

    IPCErrorCode Send(const std::string& message, bool connectFirst) override;
    IPCErrorCode SendRequest(const std::string& message, bool connectFirst) override;
    IPCErrorCode WaitForReply(std::string& reply) override;
    std::pair<IPCErrorCode, bool> Connect() override;
    IPCErrorCode Reconnect() override;

    /// Whether the connection is believed usable (cleared when it turns invalid).
    bool IsConnected() const;

private:
    struct Impl;

    void Disconnect();
    /// Code 4 while a reply is pending, 2 without a connection (after
    /// connecting first when asked), otherwise no error.
    IPCErrorCode ReadyToSend(bool connectFirst);
    void OnConnectionEvent(const Platform::ConnectionEvent& event, Platform::MessageConnection& connection);
    void OnReply(const Platform::ConnectionEvent& reply, std::promise<IPCErrorCode>& promise);

    std::unique_ptr<Impl> _impl;
};

} // namespace Tolmera::IPC
