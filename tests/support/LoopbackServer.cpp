#include "tests/support/LoopbackServer.h"

#include <Poco/DeflatingStream.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/SecureStreamSocketImpl.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/ThreadPool.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <strings.h>

namespace TestSupport
{

namespace
{

// The largest piece read and sent in one step, and the size of SendBody's buffer.
constexpr std::size_t SendPiece = 256 * 1024;

// The content of a reply: a fixed text or a file read piece by piece.
class Content
{
public:
    // The gzip body is compressed once, here, so Size() and Read() see the compressed bytes. An
    // endless reply never reads `file`.
    explicit Content(const LoopbackServer::Reply& reply)
        : _text(reply.gzip ? Gzip(reply.body) : reply.body), _endless(reply.endless)
    {
        // Read() takes each offset modulo _size for an endless content, so an empty text would
        // divide by zero.
        if (_endless && _text.empty())
            _text = "x";
        if (!reply.file.empty() && !_endless)
        {
            _file.open(reply.file, std::ios::binary);
            _file.seekg(0, std::ios::end);
            _size = static_cast<std::int64_t>(_file.tellg());
            _fromFile = true;
        }
        else
        {
            _size = static_cast<std::int64_t>(_text.size());
        }
    }

    // The whole size; for an endless content the largest there is.
    std::int64_t Size() const { return _endless ? std::numeric_limits<std::int64_t>::max() : _size; }

    // Reads up to `length` bytes at `offset`.
    std::size_t Read(std::int64_t offset, char* buffer, std::size_t length)
    {
        // The text repeats cyclically: text "abc", offset 4, length 3 gives indices 1, 2, 0, so
        // "bca". The whole length is always filled.
        if (_endless)
        {
            for (std::size_t i = 0; i < length; ++i)
                buffer[i] = _text[static_cast<std::size_t>((offset + static_cast<std::int64_t>(i)) % _size)];
            return length;
        }
        if (offset >= _size)
            return 0;
        // The length is cut to what is left: size 10, offset 8, length 5 reads 2 bytes.
        length = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(length), _size - offset));
        if (!_fromFile)
        {
            std::copy_n(_text.data() + offset, length, buffer);
            return length;
        }
        // clear() resets the eof flag left by an earlier read at the end, which would otherwise
        // make seekg and read fail.
        _file.clear();
        _file.seekg(offset);
        _file.read(buffer, static_cast<std::streamsize>(length));
        return static_cast<std::size_t>(_file.gcount());
    }

private:
    // close() flushes the gzip trailer into `packed` before its text is taken.
    static std::string Gzip(const std::string& text)
    {
        std::ostringstream packed;
        Poco::DeflatingOutputStream deflate(packed, Poco::DeflatingStreamBuf::STREAM_GZIP);
        deflate << text;
        deflate.close();
        return packed.str();
    }

    std::string _text;
    bool _endless = false;
    std::ifstream _file;
    bool _fromFile = false;
    std::int64_t _size = 0;
};

// False when the client is gone.
bool SendAll(Poco::Net::StreamSocket& socket, const char* data, std::size_t length)
{
    // sendBytes may send less than asked, so this loops. Each call is capped at 1 << 30 bytes so
    // that the cast to int cannot overflow.
    while (length > 0)
    {
        const int sent = socket.sendBytes(data, static_cast<int>(std::min<std::size_t>(length, 1 << 30)));
        if (sent <= 0)
            return false;
        data += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool SendAll(Poco::Net::StreamSocket& socket, const std::string& text)
{
    return SendAll(socket, text.data(), text.size());
}

} // namespace

// A linear scan that returns the first match. An empty result cannot tell a missing header from an
// empty one; HasHeader can.
std::string LoopbackServer::Request::Header(const std::string& name) const
{
    for (const auto& [n, v] : headers)
        if (::strcasecmp(n.c_str(), name.c_str()) == 0)
            return v;
    return std::string();
}

bool LoopbackServer::Request::HasHeader(const std::string& name) const
{
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return ::strcasecmp(h.first.c_str(), name.c_str()) == 0; });
}

// The state shared by the test thread and the handler threads. Everything a handler and a test
// both touch is read or written under `mutex`.
class LoopbackServer::Impl
{
public:
    Impl(bool secure, const std::string& certFile, const std::string& keyFile);

    void Stop();
    void Handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);

    mutable std::mutex mutex;
    std::condition_variable released;
    // `stopping` is what the waits test; `stopped` makes a second Stop() return at once.
    bool stopping = false;
    bool stopped = false;
    bool holdReleased = false;
    std::map<std::string, Reply> routes;
    int missingStatus = 404;
    std::vector<Request> requests;
    bool secure;
    unsigned short port = 0;

    // The pool keeps 2 to 32 threads, while the server's parameters cap request threads at 16.
    Poco::ThreadPool pool{2, 32};
    std::unique_ptr<Poco::Net::HTTPServer> server;

private:
    Reply Lookup(const std::string& target) const;
    void WaitForStop();
    bool WaitForStopFor(int milliseconds);
    bool WaitForRelease();
    bool Stopping() const;
    void Abort(Poco::Net::StreamSocket& socket) const;
    void SendBody(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response, const Reply& reply);
    void SendRaw(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response, const Reply& reply);
};

namespace
{

// Passes each request to the shared Impl; it holds no state of its own.
class Handler : public Poco::Net::HTTPRequestHandler
{
public:
    explicit Handler(LoopbackServer::Impl& impl) : _impl(impl) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override
    {
        _impl.Handle(request, response);
    }

private:
    LoopbackServer::Impl& _impl;
};

// Makes a fresh Handler for every request; they all refer to the one Impl.
class Factory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    explicit Factory(LoopbackServer::Impl& impl) : _impl(impl) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        return new Handler(_impl); // the server takes ownership
    }

private:
    LoopbackServer::Impl& _impl;
};

} // namespace

// Port 0 lets the kernel choose a free port, which is read back from the bound socket before the
// server takes it. VERIFY_NONE means no client certificate is asked for. Keep-alive is on, with 15
// s time-outs.
LoopbackServer::Impl::Impl(bool isSecure, const std::string& certFile, const std::string& keyFile) : secure(isSecure)
{
    const Poco::Net::SocketAddress address("127.0.0.1", 0);
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setKeepAlive(true);
    params->setMaxThreads(16);
    params->setMaxQueued(64);
    params->setTimeout(Poco::Timespan(15, 0));
    params->setKeepAliveTimeout(Poco::Timespan(15, 0));
    if (secure)
    {
        Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::SERVER_USE, keyFile, certFile, "",
                                                                 Poco::Net::Context::VERIFY_NONE);
        Poco::Net::SecureServerSocket socket(address, 64, context);
        port = socket.address().port();
        server = std::make_unique<Poco::Net::HTTPServer>(new Factory(*this), pool, socket, params);
    }
    else
    {
        Poco::Net::ServerSocket socket(address, 64);
        port = socket.address().port();
        server = std::make_unique<Poco::Net::HTTPServer>(new Factory(*this), pool, socket, params);
    }
    server->start();
}

// The flags are set under the lock before notify_all, so every handler waiting in WaitForStop,
// WaitForStopFor or WaitForRelease returns. Only then do stopAll(true) close open connections and
// joinAll wait for the threads.
void LoopbackServer::Impl::Stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopped)
            return;
        stopped = true;
        stopping = true;
    }
    released.notify_all();
    server->stopAll(true);
    pool.joinAll();
}

// An exact match on the whole target wins; otherwise the target up to its first '?' is tried, so
// "/a.json?x=1" finds "/a.json". A copy is returned so the caller works outside the lock.
LoopbackServer::Reply LoopbackServer::Impl::Lookup(const std::string& target) const
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = routes.find(target);
    if (it == routes.end())
        it = routes.find(target.substr(0, target.find('?')));
    if (it != routes.end())
        return it->second;
    // An unscripted target gets missingStatus with "not found". Ranges are off, so a "Range"
    // header cannot turn it into a 206.
    Reply missing;
    missing.status = missingStatus;
    missing.body = "not found";
    missing.ranges = false;
    return missing;
}

void LoopbackServer::Impl::WaitForStop()
{
    std::unique_lock<std::mutex> lock(mutex);
    released.wait(lock, [this] { return stopping; });
}

// True when the server began stopping within the time, which callers treat as the signal to end
// the answer.
bool LoopbackServer::Impl::WaitForStopFor(int milliseconds)
{
    std::unique_lock<std::mutex> lock(mutex);
    return released.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return stopping; });
}

// False when the server stops instead.
bool LoopbackServer::Impl::WaitForRelease()
{
    // holdReleased is never reset, so after one Release() every later hold passes at once.
    std::unique_lock<std::mutex> lock(mutex);
    released.wait(lock, [this] { return stopping || holdReleased; });
    return !stopping;
}

bool LoopbackServer::Impl::Stopping() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return stopping;
}

// Linger 0 makes the close send a reset instead of an orderly end. A TLS socket is aborted through
// its implementation instead.
void LoopbackServer::Impl::Abort(Poco::Net::StreamSocket& socket) const
{
    socket.setLinger(true, 0);
    if (secure)
        static_cast<Poco::Net::SecureStreamSocketImpl*>(socket.impl())->abort();
    else
        socket.close();
}

// The request is recorded before anything else, so unauthorised, delayed and cut answers are all
// recorded.
void LoopbackServer::Impl::Handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    Request record;
    record.method = request.getMethod();
    record.target = request.getURI();
    record.clientPort = request.clientAddress().port();
    for (const auto& header : request)
        record.headers.emplace_back(header.first, header.second);
    {
        std::lock_guard<std::mutex> lock(mutex);
        requests.push_back(record);
    }

    const Reply reply = Lookup(record.target);
    if (!reply.user.empty())
    {
        bool authorised = false;
        // Missing or malformed credentials throw here and leave `authorised` false, so the answer
        // is 401.
        try
        {
            const Poco::Net::HTTPBasicCredentials credentials(request);
            authorised = credentials.getUsername() == reply.user && credentials.getPassword() == reply.password;
        }
        catch (const Poco::Exception&)
        {
        }
        if (!authorised)
        {
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED);
            response.set("WWW-Authenticate", "Basic realm=\"loopback\"");
            // 12 is the length of "unauthorised".
            response.setContentLength(12);
            response.send() << "unauthorised";
            return;
        }
    }
    SendBody(request, response, reply);
}

// Keep-alive is off so the connection ends after the raw bytes. Bytes go one at a time when
// trickling, otherwise the whole text in one piece.
void LoopbackServer::Impl::SendRaw(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                                   const Reply& reply)
{
    response.setKeepAlive(false);
    Poco::Net::StreamSocket& socket = static_cast<Poco::Net::HTTPServerRequestImpl&>(request).socket();
    const std::size_t piece = reply.trickleMs > 0 ? 1 : reply.raw.size();
    std::int64_t sent = 0;
    try
    {
        do
        {
            for (std::size_t at = 0; at < reply.raw.size(); at += piece)
            {
                const std::size_t n = std::min(piece, reply.raw.size() - at);
                if (!SendAll(socket, reply.raw.data() + at, n))
                    return;
                sent += static_cast<std::int64_t>(n);
                // `sent` counts across repeats of an endless answer. It is compared exactly, so
                // the hold happens where a piece ends on holdAfter.
                if (sent == reply.holdAfter && !WaitForRelease())
                    return;
                if (reply.trickleMs > 0 ? WaitForStopFor(reply.trickleMs) : Stopping())
                    return;
            }
        } while (reply.endless);
        // Only stallAfter 0 keeps the connection open until stop; any other value ends it here.
        if (reply.stallAfter == 0)
            WaitForStop();
    }
    catch (const Poco::Exception&)
    {
        // The client went away.
    }
}

void LoopbackServer::Impl::SendBody(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                                    const Reply& reply)
{
    // A stop during the answer delay ends the request without a byte sent.
    if (reply.answerDelayMs > 0 && WaitForStopFor(reply.answerDelayMs))
        return;
    if (!reply.raw.empty() || reply.noAnswer)
    {
        SendRaw(request, response, reply);
        return;
    }
    Content content(reply);
    const std::int64_t size = content.Size();
    std::int64_t begin = 0;
    std::int64_t end = size;
    int status = reply.status;

    const std::string range = request.get("Range", "");
    // Ranges apply only to a 200 that is not endless. "bytes=100-199" on 1000 bytes gives begin
    // 100, end 200, 206 and "bytes 100-199/1000". "bytes=100-" runs to the end. A last byte past
    // the end is clamped to size.
    if (reply.ranges && !reply.endless && status == 200 && range.rfind("bytes=", 0) == 0)
    {
        const std::string byteRange = range.substr(6);
        const auto dash = byteRange.find('-');
        try
        {
            const std::int64_t first = std::stoll(byteRange.substr(0, dash));
            // A start at or past the end gets 416 with an empty body, still carrying the scripted
            // headers.
            if (first >= size)
            {
                response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_REQUESTED_RANGE_NOT_SATISFIABLE);
                response.set("Content-Range", "bytes */" + std::to_string(size));
                for (const auto& [name, value] : reply.headers)
                    response.set(name, value);
                response.setContentLength(0);
                response.send();
                return;
            }
            const std::string last = dash == std::string::npos ? std::string() : byteRange.substr(dash + 1);
            begin = first;
            if (!last.empty())
                end = std::min<std::int64_t>(size, std::stoll(last) + 1);
            status = 206;
            response.set("Content-Range",
                         "bytes " + std::to_string(begin) + "-" + std::to_string(end - 1) + "/" + std::to_string(size));
        }
        catch (const std::exception&)
        {
            // Not a range this server knows: the whole content.
        }
    }

    response.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
    for (const auto& [name, value] : reply.headers)
        response.set(name, value);
    if (reply.gzip)
        response.set("Content-Encoding", "gzip");

    // The bytes to send, counted from begin. cutAfter and stallAfter both cap it: cutAfter 1000 on
    // a 5000-byte range sends 1000.
    std::int64_t limit = end - begin;
    const bool cutting = reply.cutAfter >= 0 || reply.stallAfter >= 0;
    if (reply.cutAfter >= 0)
        limit = std::min(limit, reply.cutAfter);
    if (reply.stallAfter >= 0)
        limit = std::min(limit, reply.stallAfter);
    // Without this the connection would stay open after a cut and the client
    // would wait for its time-out instead of seeing the cut.
    if (cutting || reply.mode == Body::UntilClose || reply.endless)
        response.setKeepAlive(false);

    const bool chunked = reply.mode == Body::Chunked;
    const int delayMs = reply.trickleMs > 0 ? reply.trickleMs : reply.pieceDelayMs;
    // One byte when trickling, 64 KiB when pieces are delayed, 256 KiB otherwise. A chunked body
    // uses at most 8192, which is also each chunk's size.
    std::size_t piece = reply.trickleMs > 0 ? 1 : reply.pieceDelayMs > 0 ? 64 * 1024 : SendPiece;
    if (chunked)
        piece = std::min<std::size_t>(piece, 8192);

    // Poco's server request implementation gives the raw socket, so head and body bypass Poco's
    // body streams.
    Poco::Net::StreamSocket& socket = static_cast<Poco::Net::HTTPServerRequestImpl&>(request).socket();
    // The header and body go to the socket as they are, so that a cut
    // chunked body can lack its last chunk, and extra headers (even a
    // "Content-Length" that is not a number) reach the client unchecked.
    if (chunked)
        response.setChunkedTransferEncoding(true);
    else if (reply.mode == Body::WithLength && reply.contentLength >= 0)
        response.setContentLength64(reply.contentLength);
    else if (reply.mode == Body::WithLength && !reply.endless)
        response.setContentLength64(end - begin);
    {
        // The head is written into a string and sent by hand instead of response.send(), so Poco
        // adds no body framing of its own.
        std::ostringstream head;
        response.write(head);
        if (!SendAll(socket, head.str()))
            return;
    }

    std::vector<char> buffer(SendPiece);
    try
    {
        for (std::int64_t at = begin; at < begin + limit;)
        {
            std::int64_t upTo = begin + limit;
            // While the hold lies ahead, the piece stops at it, so at - begin reaches holdAfter
            // exactly. With 256 KiB pieces and holdAfter 1000, the first piece is 1000 bytes, then
            // it waits.
            if (reply.holdAfter > at - begin)
                upTo = std::min(upTo, begin + reply.holdAfter);
            const auto want =
                static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(piece), upTo - at));
            const std::size_t got = content.Read(at, buffer.data(), want);
            // A file shorter than measured, or a failed read, ends the body early.
            if (got == 0)
                break;
            if (chunked)
            {
                std::ostringstream size;
                // The chunk size goes in hex: 8192 bytes gives "2000\r\n".
                size << std::hex << got << "\r\n";
                if (!SendAll(socket, size.str()))
                    return;
            }
            if (!SendAll(socket, buffer.data(), got) || (chunked && !SendAll(socket, "\r\n")))
                return;
            at += static_cast<std::int64_t>(got);
            if (at - begin == reply.holdAfter && !WaitForRelease())
                return;
            // With a delay, a stop during the pause ends the answer. An endless body without a
            // delay checks for a stop after each piece, since it has no other end.
            if (delayMs > 0 ? WaitForStopFor(delayMs) : reply.endless && Stopping())
                return;
        }
        // A stall keeps the connection open without more bytes until Stop().
        if (reply.stallAfter >= 0)
        {
            WaitForStop();
            return;
        }
        // An abrupt cut resets the connection. An uncut chunked body gets its last, empty chunk.
        // An orderly cut just returns, and keep-alive being off closes it.
        if (reply.cutAfter >= 0 && reply.cut == Cut::Abrupt)
            Abort(socket);
        else if (chunked && reply.cutAfter < 0)
            SendAll(socket, "0\r\n\r\n");
    }
    catch (const Poco::Exception&)
    {
        // The client went away.
    }
}

// depth 3 gives "[[[]]]".
std::string DeepJson(int depth)
{
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

LoopbackServer::LoopbackServer() : _impl(std::make_unique<Impl>(false, "", "")) {}

LoopbackServer::LoopbackServer(const std::string& certFile, const std::string& keyFile)
    : _impl(std::make_unique<Impl>(true, certFile, keyFile))
{
}

LoopbackServer::~LoopbackServer()
{
    Stop();
}

// Later requests to the path get the new reply; answers already under way keep their own copy.
void LoopbackServer::Serve(const std::string& path, const Reply& reply)
{
    std::lock_guard<std::mutex> lock(_impl->mutex);
    _impl->routes[path] = reply;
}

void LoopbackServer::SetMissingStatus(int status)
{
    std::lock_guard<std::mutex> lock(_impl->mutex);
    _impl->missingStatus = status;
}

void LoopbackServer::ServeBody(const std::string& path, const std::string& body, int status)
{
    Reply reply;
    reply.status = status;
    reply.body = body;
    Serve(path, reply);
}

void LoopbackServer::ServeFile(const std::string& path, const std::string& file)
{
    Reply reply;
    reply.file = file;
    Serve(path, reply);
}

unsigned short LoopbackServer::Port() const
{
    return _impl->port;
}

std::string LoopbackServer::BaseUrl() const
{
    // The host is always the numeric loopback address the server is bound to.
    return std::string(_impl->secure ? "https" : "http") + "://127.0.0.1:" + std::to_string(_impl->port);
}

std::string LoopbackServer::Url(const std::string& path) const
{
    return BaseUrl() + path;
}

std::vector<LoopbackServer::Request> LoopbackServer::Requests() const
{
    std::lock_guard<std::mutex> lock(_impl->mutex);
    return _impl->requests;
}

// The flag is set under the lock, then every held answer is woken. It stays set for the server's
// life.
void LoopbackServer::Release()
{
    {
        std::lock_guard<std::mutex> lock(_impl->mutex);
        _impl->holdReleased = true;
    }
    _impl->released.notify_all();
}

void LoopbackServer::Stop()
{
    _impl->Stop();
}

// Binds a port chosen by the kernel, reads it and closes the socket, so nothing listens there
// afterwards.
unsigned short ClosedPort()
{
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    const unsigned short port = socket.address().port();
    socket.close();
    return port;
}

} // namespace TestSupport
