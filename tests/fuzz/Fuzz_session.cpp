// The HTTP session on raw answers from a loopback server: the input is the
// answer as it stands (head and body), or, when its first byte is odd, the
// content of a well-formed chunked answer, which must come out byte for
// byte. Nothing may crash or hang: every request ends within its wait check.
#include "basictools/UniqueFd.h"
#include "basictools/WriteAll.h"
#include "tests/fuzz/ChunkedText.h"
#include "updatemanager/src/transfer/HttpSession.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

using Tolmera::UniqueFd;
using Tolmera::UpdateManager::HttpSession;

namespace
{

// A listener on 127.0.0.1 for the life of the fuzzing process.
struct Listener
{
    Listener()
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd.Get(), 8) != 0 ||
            ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::abort();
        port = ntohs(address.sin_port);
    }
    UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    unsigned short port = 0;
};

// Answers one request with `answer` and closes.
void AnswerOnce(int listener, const std::string& answer)
{
    pollfd ready{listener, POLLIN, 0};
    if (::poll(&ready, 1, 2000) <= 0)
        return;
    const UniqueFd client(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos)
    {
        const ssize_t n = ::recv(client.Get(), buffer, sizeof buffer, 0);
        if (n <= 0)
            return;
        request.append(buffer, static_cast<std::size_t>(n));
    }
    Tolmera::WriteAll(client.Get(), answer.data(), answer.size());
    ::shutdown(client.Get(), SHUT_WR);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Listener listener;
    if (size < 1)
        return 0;
    const bool wellFormed = (data[0] & 1) != 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string answer =
        wellFormed ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + FuzzSupport::Chunked(rest, data, size)
                   : rest;

    std::thread server(AnswerOnce, listener.fd.Get(), answer);
    HttpSession session;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    session.SetWaitCheck([until] { return std::chrono::steady_clock::now() < until; });
    session.Request("http://127.0.0.1:" + std::to_string(listener.port) + "/f", {});
    std::ostringstream body;
    while (session.Poll())
        session.ReadChunk(body);
    server.join();
    if (wellFormed && (session.Result() != HttpSession::ResultCode::Complete || body.str() != rest))
        std::abort();
    return 0;
}
