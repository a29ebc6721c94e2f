#pragma once

#include <string>

namespace Tolmera::IPC
{

/// The result of every IPC operation.
///
///   0  success; for a reply: a reply arrived (with or without text)
///   1  the reply was a connection error other than invalid or interrupted
///   2  the connection is invalid or was interrupted, or the reply timed out
///   4  a request is still waiting for its reply
///   5  no request is waiting for a reply
/// The message is empty for every code in this system.
class IPCErrorCode
{
public:
    IPCErrorCode(int code, const std::string& message) : code(code), message(message) {}
    virtual ~IPCErrorCode() = default;
    IPCErrorCode(const IPCErrorCode&) = default;
    IPCErrorCode& operator=(const IPCErrorCode&) = default;

    bool IsError() const { return code != 0; }

    int code;
    std::string message;
};

/// What every successful operation returns (a copy of it).
inline const IPCErrorCode IPCNoError{0, ""};

} // namespace Tolmera::IPC
