#include "ipc/IPCClient.h"

#include "platform/MessageConnection.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace Tolmera::IPC
{

using Platform::ConnectionError;
using Platform::ConnectionEvent;
using Platform::Message;
using Platform::MessageConnection;

struct IPCClient::Impl
{
    std::unique_ptr<MessageConnection> connection;
    std::atomic<bool> connected{false};
    std::future<IPCErrorCode> pendingReply;
    // Each request's handler holds its own promise, so renewing it here
    // never touches one that a late handler still fulfils.
    std::shared_ptr<std::promise<IPCErrorCode>> replyPromise = std::make_shared<std::promise<IPCErrorCode>>();
    std::string reply;
    int timeout = 0;
    bool privileged = false;
    MessageHandler handler;
};

IPCClient::IPCClient(const std::string& name, const std::string& service, MessageHandler handler, int timeoutMs,
                     bool privileged, bool connectNow)
    : IMessageClient(name, service), _impl(std::make_unique<Impl>())
{
    _impl->timeout = timeoutMs;
    _impl->privileged = privileged;
    _impl->handler = std::move(handler);
    if (connectNow)
        Connect();
}

IPCClient::IPCClient(const std::string& name, const std::string& service, int timeoutMs, bool privileged,
                     bool connectNow)
    : IPCClient(name, service, MessageHandler(), timeoutMs, privileged, connectNow)
{
}

IPCClient::~IPCClient()
{
    Disconnect();
}

bool IPCClient::IsConnected() const
{
    return _impl->connected.load();
}

IPCErrorCode IPCClient::Reconnect()
{
    Disconnect();
    _impl->replyPromise = std::make_shared<std::promise<IPCErrorCode>>();
    _impl->pendingReply = std::future<IPCErrorCode>();

    const std::string endpoint = MachServicePrefix + _service;
    _impl->connected = true;
    _impl->connection = std::make_unique<MessageConnection>(endpoint, _impl->privileged);
    MessageConnection& connection = *_impl->connection;
    connection.SetEventHandler(
        [this, &connection](const ConnectionEvent& event) { OnConnectionEvent(event, connection); });
    connection.Resume();
    return IPCNoError;
}

std::pair<IPCErrorCode, bool> IPCClient::Connect()
{
    if (_impl->connected)
        return {IPCNoError, false};
    return {Reconnect(), true};
}

namespace
{

Message BuildMessage(const std::string& name, const std::string& text)
{
    Message message;
    message.SetString(SourceKey, name);
    message.SetData(MessageKey, text);
    return message;
}

} // namespace

IPCErrorCode IPCClient::ReadyToSend(bool connectFirst)
{
    if (_impl->pendingReply.valid())
        return {IPCCode::RequestPending, ""};
    if (connectFirst)
        Connect();
    if (!_impl->connection)
        return {IPCCode::ConnectionInvalid, ""}; // never connected: nothing to send on
    return IPCNoError;
}

IPCErrorCode IPCClient::Send(const std::string& message, bool connectFirst)
{
    IPCErrorCode ready = ReadyToSend(connectFirst);
    if (ready.IsError())
        return ready;
    _impl->connection->Send(BuildMessage(_name, message));
    return IPCNoError;
}

IPCErrorCode IPCClient::SendRequest(const std::string& message, bool connectFirst)
{
    IPCErrorCode ready = ReadyToSend(connectFirst);
    if (ready.IsError())
        return ready;
    auto promise = std::make_shared<std::promise<IPCErrorCode>>();
    _impl->replyPromise = promise;
    _impl->pendingReply = promise->get_future();
    _impl->reply.clear();
    _impl->connection->SendWithReply(BuildMessage(_name, message),
                                     [this, promise](const ConnectionEvent& reply) { OnReply(reply, *promise); });
    return IPCNoError;
}

void IPCClient::OnReply(const ConnectionEvent& reply, std::promise<IPCErrorCode>& promise)
{
    int code = IPCCode::UnexpectedError;
    if (reply.IsError())
    {
        if (reply.error == ConnectionError::Invalid || reply.error == ConnectionError::Interrupted)
            code = IPCCode::ConnectionInvalid;
    }
    else
    {
        std::string text;
        if (reply.message.GetData(MessageKey, text))
            _impl->reply = text;
        code = IPCCode::Success;
    }
    promise.set_value(IPCErrorCode(code, ""));
}

void IPCClient::OnConnectionEvent(const ConnectionEvent& event, MessageConnection& connection)
{
    if (event.IsError())
    {
        if (event.error == ConnectionError::Interrupted)
            return;
        if (event.error == ConnectionError::TerminationImminent)
            connection.Cancel();
        else
            _impl->connected = false;
        return;
    }
    std::string text;
    if (_impl->handler && event.message.GetData(MessageKey, text))
        _impl->handler(text);
}

IPCErrorCode IPCClient::WaitForReply(std::string& reply)
{
    if (!_impl->pendingReply.valid())
        return {IPCCode::NoRequestPending, ""};
    if (_impl->timeout > 0)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(_impl->timeout);
        if (_impl->pendingReply.wait_until(deadline) == std::future_status::timeout)
        {
            // Cancelling makes the connection answer the request (normally
            // as invalid), so the wait below ends.
            if (_impl->connection)
                _impl->connection->Cancel();
            std::future<IPCErrorCode> pending = std::move(_impl->pendingReply);
            // The reply may have come just as the time ran out: then it is
            // the answer, text and all.
            IPCErrorCode late = pending.get();
            if (!late.IsError())
                reply = _impl->reply;
            return late;
        }
    }
    std::future<IPCErrorCode> pending = std::move(_impl->pendingReply);
    IPCErrorCode result = pending.get();
    reply = _impl->reply;
    return result;
}

void IPCClient::Disconnect()
{
    if (_impl->connection && _impl->connection->OnOwnThread())
    {
        // Inside the message handler (the client destroyed or reconnected
        // from there): neither the failed reply nor the final event can
        // come while it runs, so there is nothing to wait for; releasing the
        // connection from its own thread runs no other handler of it.
        _impl->pendingReply = std::future<IPCErrorCode>();
        _impl->connection.reset();
        _impl->connected = false;
        return;
    }
    if (_impl->connected && _impl->connection)
    {
        _impl->connection->Cancel();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (_impl->pendingReply.valid())
    {
        if (_impl->connection)
            _impl->connection->Cancel();
        std::future<IPCErrorCode> pending = std::move(_impl->pendingReply);
        pending.get();
    }
    for (int i = 0; i < 10 && _impl->connected && _impl->connection; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Releasing the connection waits for its thread, and with it for the
    // final event: no handler of this client runs after this point.
    _impl->connection.reset();
    _impl->connected = false;
}

} // namespace Tolmera::IPC
