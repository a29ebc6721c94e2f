#pragma once

#include "ipc/IPCErrorCode.h"

#include <string>
#include <utility>

namespace Tolmera::IPC
{

/// Put before a service name to form the name the service is reached by.
const std::string MachServicePrefix = "com.Tolmera.";
/// Dictionary key of the sender's name.
const std::string SourceKey = "source";
/// Dictionary key of the message or reply text.
const std::string MessageKey = "message";

/// A client that sends text messages to a named service and waits for the
/// reply of one request at a time.
class IMessageClient
{
public:
    IMessageClient(const std::string& name, const std::string& service) : _name(name), _service(service) {}
    virtual ~IMessageClient() = default;
    IMessageClient(const IMessageClient&) = delete;
    IMessageClient& operator=(const IMessageClient&) = delete;

    /// Replaces the name sent with every message.
    virtual void SetName(const std::string& newName) { _name = newName; }

    /// Sends a message that expects no reply; code 4 while a request waits.
    virtual IPCErrorCode Send(const std::string& message, bool connectFirst) = 0;

    /// Sends a message whose reply WaitForReply awaits; code 4 while a
    /// request waits.
    virtual IPCErrorCode SendRequest(const std::string& message, bool connectFirst) = 0;

    /// Waits for the reply of the last request and copies its text into
    /// `reply`; code 5 (reply untouched) when no request waits.
    virtual IPCErrorCode WaitForReply(std::string& reply) = 0;

    /// Connects unless connected; the flag tells whether this call did.
    virtual std::pair<IPCErrorCode, bool> Connect() = 0;

    /// Drops the connection and makes a new one.
    virtual IPCErrorCode Reconnect() = 0;

protected:
    std::string _name;
    std::string _service;
};

} // namespace Tolmera::IPC
