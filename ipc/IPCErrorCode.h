#pragma once

#include <string>

namespace Tolmera::IPC
{

/// The codes of IPCErrorCode (the numbers are what callers compare).
namespace IPCCode
{
inline constexpr int Success = 0;           ///< for a reply: a reply arrived (with or without text)
inline constexpr int UnexpectedError = 1;   ///< the reply was a connection error other than invalid or interrupted
inline constexpr int ConnectionInvalid = 2; ///< invalid or interrupted connection, or the reply timed out
inline constexpr int RequestPending = 4;    ///< a request is still waiting for its reply
inline constexpr int NoRequestPending = 5;  ///< no request is waiting for a reply
} // namespace IPCCode

/// The result of every IPC operation: one of IPCCode. The message is empty
/// for every code in this system.
class IPCErrorCode
{
public:
    IPCErrorCode(int code, const std::string& message) : code(code), message(message) {}
    virtual ~IPCErrorCode() = default;
    IPCErrorCode(const IPCErrorCode&) = default;
    IPCErrorCode& operator=(const IPCErrorCode&) = default;

    bool IsError() const { return code != IPCCode::Success; }

    int code;
    std::string message;
};

/// What every successful operation returns (a copy of it).
inline const IPCErrorCode IPCNoError{IPCCode::Success, ""};

} // namespace Tolmera::IPC
