/*
 * Runs a loopback TCP relay between a client and an HTTP origin, cutting, stalling or pausing
 * answers where a shared script says. An acceptor thread polls the listener and a wake pipe and
 * starts one worker thread per client; each worker connects to the origin and drives a Connection.
 * A Connection reads its request head once to learn its role and claim its part of the script,
 * buffers the answer's head to turn fractions into byte offsets, then relays in pieces that end on
 * those offsets. Script, counters and numbering are shared under the proxy's mutex.
 */
#include "tests/soak/FaultProxy.h"

#include "basictools/UniqueFd.h"
#include "platform/UnixSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <stdexcept>
#include <strings.h>

namespace Soak
{

using Tolmera::UniqueFd;
using Tolmera::Platform::SendAll;

namespace
{

// Every poll waits at most this long, so each loop sees _stopping within about 50 ms.
constexpr int PollMs = 50;
// A head with no blank line is cut off at 64 KiB and handled as if it were complete.
constexpr std::size_t MaxHead = 64 * 1024;

sockaddr_in Loopback(unsigned short port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// The value of a header in an HTTP head ("" when absent), letter case ignored.
std::string HeaderValue(const std::string& head, const std::string& name)
{
    // The first line (request or status line) is skipped and each later line is compared. Example:
    // for "range: bytes=5-" and the name "Range", the colon is at 5, the names match ignoring
    // case, and skipping the space gives "bytes=5-".
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size())
    {
        const std::size_t start = at + 2;
        const std::size_t end = head.find("\r\n", start);
        const std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos && colon == name.size() &&
            ::strncasecmp(line.c_str(), name.c_str(), name.size()) == 0)
        {
            std::size_t v = colon + 1;
            while (v < line.size() && line[v] == ' ')
                ++v;
            return line.substr(v);
        }
        at = end;
    }
    return std::string();
}

std::int64_t ToNumber(const std::string& text, std::int64_t fallback)
{
    try
    {
        // An empty, non-numeric or out-of-range text gives the fallback; stoll reads leading
        // digits, so "12abc" gives 12.
        return text.empty() ? fallback : std::stoll(text);
    }
    catch (const std::exception&)
    {
        return fallback;
    }
}

// Waits up to `ms` for the client to go away; true when it did. Whatever
// it sends meanwhile is passed on to the origin.
bool ClientGoneWithin(int client, int origin, int ms, const std::atomic<bool>& stopping)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buffer[4096];
    while (!stopping)
    {
        // Each wait is the time left, capped at PollMs so that stopping is noticed soon.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{client, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), PollMs)));
        if (ready > 0)
        {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            // A read of 0 (end of stream) and a read error both count as the client gone.
            if (n <= 0)
                return true;
            SendAll(origin, buffer, static_cast<std::size_t>(n));
        }
    }
    // Stopping counts as gone, so the caller ends the connection.
    return true;
}

} // namespace

/// One relayed connection: the client's requests go to the origin as they
/// come; the origin's answer passes through the script's events.
class FaultProxy::Connection
{
public:
    Connection(FaultProxy& proxy, UniqueFd client, UniqueFd origin)
        : _proxy(proxy), _client(std::move(client)), _origin(std::move(origin))
    {
    }

    // Waits on both sockets at once: the client's bytes go to the origin unchanged, the origin's
    // go through Answer, which may cut or pause them. A failed send, a read error or an end from
    // the client returns, and the UniqueFd members close both sockets.
    void Run()
    {
        char buffer[64 * 1024];
        while (!_proxy._stopping)
        {
            pollfd p[2] = {{_client.Get(), POLLIN, 0}, {_origin.Get(), POLLIN, 0}};
            const int ready = ::poll(p, 2, PollMs);
            // EINTR and a timeout both just loop, which also rechecks the stop flag.
            if (ready < 0 && errno != EINTR)
                return;
            if (ready <= 0)
                continue;
            if (p[0].revents)
            {
                const ssize_t n = ::recv(_client.Get(), buffer, sizeof buffer, 0);
                if (n <= 0)
                    return;
                // Only the first request's head is parsed; later requests on the same connection
                // are forwarded without changing its role or fault.
                if (!_requestSeen)
                    ReadRequest(buffer, static_cast<std::size_t>(n));
                if (!SendAll(_origin.Get(), buffer, static_cast<std::size_t>(n)))
                    return;
            }
            if (p[1].revents)
            {
                const ssize_t n = ::recv(_origin.Get(), buffer, sizeof buffer, 0);
                if (n <= 0)
                {
                    ::shutdown(_client.Get(), SHUT_WR);
                    return;
                }
                if (!Answer(buffer, static_cast<std::size_t>(n)))
                    return;
            }
        }
    }

private:
    enum class Role
    {
        Unknown,
        Description,
        Installer
    };

    // Collects bytes until the blank line ends the head (or MaxHead is reached), then parses the
    // target and a Range start and, under the proxy's mutex, classifies the connection and claims
    // its share of the script. Example: "GET /downloads/file.bin" with "Range: bytes=60000-" is an
    // installer connection with _rangeStart 60000.
    void ReadRequest(const char* data, std::size_t length)
    {
        _request.append(data, length);
        if (_request.find("\r\n\r\n") == std::string::npos && _request.size() < MaxHead)
            return;
        _requestSeen = true;
        const std::size_t space = _request.find(' ');
        const std::string target = space == std::string::npos
                                       ? std::string()
                                       : _request.substr(space + 1, _request.find(' ', space + 1) - space - 1);
        const std::string range = HeaderValue(_request, "Range");
        if (range.rfind("bytes=", 0) == 0)
            _rangeStart = ToNumber(range.substr(6, range.find('-') - 6), 0);

        std::lock_guard<std::mutex> lock(_proxy._mutex);
        const Script& script = _proxy._script;
        if (target.rfind("/api/resources/", 0) == 0)
        {
            _role = Role::Description;
            ++_proxy._stats.descriptionConnections;
            // Only the first description connection since SetScript gets the description fault and
            // the hold; later ones are relayed plainly.
            if (!_proxy._descriptionSeen)
            {
                _proxy._descriptionSeen = true;
                _hasFault = script.descriptionFault;
                _fault = script.description;
                _holdAt = script.holdDescriptionAt;
            }
        }
        else if (target.rfind("/downloads/", 0) == 0)
        {
            _role = Role::Installer;
            ++_proxy._stats.installerConnections;
            // Faults are taken in order, one per installer connection; once the list is used up,
            // installer connections are relayed untouched.
            if (_proxy._nextInstallerFault < script.installerFaults.size())
            {
                _hasFault = true;
                _fault = script.installerFaults[_proxy._nextInstallerFault++];
            }
            // Every installer connection gets the notify position; Notify makes the hook itself
            // run at most once per script.
            _notifyAt = script.notifyAtFilePosition;
        }
    }

    // Takes the origin's bytes; false when the connection is to end.
    bool Answer(const char* data, std::size_t length)
    {
        // _headLength stays -1 until the answer's head is complete, and until then nothing is
        // sent, so every event is placed before the client gets a byte.
        if (_headLength < 0)
        {
            _head.append(data, length);
            const std::size_t end = _head.find("\r\n\r\n");
            if (end == std::string::npos && _head.size() < MaxHead)
                return true;
            // Without a blank line within MaxHead, everything buffered counts as head.
            _headLength = static_cast<std::int64_t>(end == std::string::npos ? _head.size() : end + 4);
            PlaceEvents();
            // The buffer may already hold body bytes that came with the head; all of them go
            // through Deliver together.
            const std::string all = std::move(_head);
            return Deliver(all.data(), all.size());
        }
        return Deliver(data, length);
    }

    // Turns the script's fractions into positions in this answer's bytes.
    void PlaceEvents()
    {
        // Every position below counts bytes of the whole answer, head included.
        const std::string head = _head.substr(0, static_cast<std::size_t>(_headLength));
        _bodyLength = ToNumber(HeaderValue(head, "Content-Length"), -1);
        const std::string contentRange = HeaderValue(head, "Content-Range");
        const std::size_t slash = contentRange.find('/');
        // With a Content-Range the file size is its total after '/', as 100000 for "bytes
        // 60000-99999/100000"; otherwise it is the range start plus the body length.
        _fileSize = slash == std::string::npos ? _rangeStart + std::max<std::int64_t>(_bodyLength, 0)
                                               : ToNumber(contentRange.substr(slash + 1), -1);
        const std::int64_t body = std::max<std::int64_t>(_bodyLength, 0);
        if (_hasFault)
        {
            // A negative fraction falls in the head, at most on its last byte: for a 200-byte
            // head, -0.5 gives offset 100. A body fraction is capped at the body's last byte: with
            // that head and a 100000-byte body, 0.25 gives 200 + 25000, so the client gets exactly
            // 25000 body bytes.
            if (_fault.at < 0)
                _faultAt = std::min<std::int64_t>(
                    static_cast<std::int64_t>(-_fault.at * static_cast<double>(_headLength)), _headLength - 1);
            else
                _faultAt = _headLength +
                           std::min<std::int64_t>(static_cast<std::int64_t>(_fault.at * static_cast<double>(body)),
                                                  std::max<std::int64_t>(body - 1, 0));
        }
        if (_holdAt >= 0)
            _holdPosition = static_cast<std::int64_t>(_holdAt * static_cast<double>(_headLength + body));
        // The notify position is in file terms, so the range start is subtracted: with a start of
        // 60000 and a position of 70000 it falls 10000 bytes into the body. A position before the
        // range start is never reached.
        if (_role == Role::Installer && _notifyAt >= _rangeStart)
            _notifyPosition = _headLength + (_notifyAt - _rangeStart);
        // Only an answer that runs to the file's end records when its last byte went out.
        if (_role == Role::Installer && _bodyLength >= 0 && _rangeStart + _bodyLength == _fileSize)
            _lastBytePosition = _headLength + _bodyLength;
    }

    // Sends the bytes in pieces that stop at the nearest pending event, then fires the events that
    // fall exactly on the new position. A piece is empty when an event lies at the current
    // position, as with a fault at fraction 0 of the body. Events sharing one position fire as
    // notify, hold, then fault; each handler sets its position to -1 so it fires once.
    bool Deliver(const char* data, std::size_t length)
    {
        while (length > 0)
        {
            std::int64_t next = _relayed + static_cast<std::int64_t>(length);
            for (const std::int64_t event : {_faultAt, _holdPosition, _notifyPosition})
                if (event >= _relayed && event < next)
                    next = event;
            const auto piece = static_cast<std::size_t>(next - _relayed);
            if (piece > 0 && !SendAll(_client.Get(), data, piece))
                return false;
            data += piece;
            length -= piece;
            _relayed = next;
            // Clearing the position stores the time once per answer.
            if (_lastBytePosition >= 0 && _relayed >= _lastBytePosition)
            {
                _lastBytePosition = -1;
                std::lock_guard<std::mutex> lock(_proxy._mutex);
                _proxy._lastInstallerByte = std::chrono::steady_clock::now();
            }
            if (_relayed == _notifyPosition && !Notify())
                return false;
            if (_relayed == _holdPosition && !Hold())
                return false;
            if (_relayed == _faultAt && !Break())
                return false;
        }
        return true;
    }

    // The hook is moved out and cleared under the mutex, so it runs once per script over all
    // connections; it is called outside the lock, so it may call back into the proxy.
    bool Notify()
    {
        _notifyPosition = -1;
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(_proxy._mutex);
            _proxy._stats.positionReached = true;
            hook = std::move(_proxy._script.onFilePosition);
            _proxy._script.onFilePosition = nullptr;
        }
        if (hook)
            hook();
        return true;
    }

    // The held flag is only recorded when a hook was there; without one the answer goes on with no
    // pause.
    bool Hold()
    {
        _holdPosition = -1;
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(_proxy._mutex);
            hook = std::move(_proxy._script.onDescriptionHeld);
            _proxy._script.onDescriptionHeld = nullptr;
            if (hook)
                _proxy._stats.descriptionHeld = true;
        }
        if (!hook)
            return true;
        hook();
        // The hook ends the client as a rule; if not, the answer goes on.
        return !ClientGoneWithin(_client.Get(), _origin.Get(), 3000, _proxy._stopping);
    }

    // Counts the fault under the mutex before acting, then returns false to end the relay unless a
    // stall finished with the client still connected.
    bool Break()
    {
        _faultAt = -1;
        {
            std::lock_guard<std::mutex> lock(_proxy._mutex);
            Stats& stats = _proxy._stats;
            switch (_fault.kind)
            {
            case FaultKind::Reset:
                ++stats.resets;
                break;
            case FaultKind::Orderly:
                ++stats.orderlyCloses;
                break;
            case FaultKind::Stall:
                // A stall of at least LongStallMs counts as long; one of 400 ms counts as short.
                ++(_fault.stallMs >= LongStallMs ? stats.longStalls : stats.shortStalls);
                break;
            }
        }
        switch (_fault.kind)
        {
        case FaultKind::Reset:
        {
            // A zero linger time makes the close send RST instead of FIN, so the client's read
            // fails with a reset.
            const linger abort{1, 0};
            ::setsockopt(_client.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            _client.Reset();
            return false;
        }
        // The client gets a FIN; returning false then closes both sockets.
        case FaultKind::Orderly:
            ::shutdown(_client.Get(), SHUT_WR);
            return false;
        case FaultKind::Stall:
            // During the stall the client's bytes still reach the origin, while the origin's bytes
            // wait in its socket until the relay resumes.
            return !ClientGoneWithin(_client.Get(), _origin.Get(), _fault.stallMs, _proxy._stopping);
        }
        return false;
    }

    FaultProxy& _proxy;
    UniqueFd _client;
    UniqueFd _origin;

    // The request head collected until _requestSeen.
    std::string _request;
    bool _requestSeen = false;
    Role _role = Role::Unknown;
    std::int64_t _rangeStart = 0;
    bool _hasFault = false;
    Fault _fault;
    // A fraction copied from the script; -1 unless this is the first description connection.
    double _holdAt = -1;
    std::int64_t _notifyAt = -1;

    std::string _head;
    // -1 while the head is still being collected. In the positions below, -1 means no event.
    std::int64_t _headLength = -1;
    std::int64_t _bodyLength = -1;
    std::int64_t _fileSize = -1;
    // Bytes of the answer sent to the client so far.
    std::int64_t _relayed = 0;
    std::int64_t _faultAt = -1;
    std::int64_t _holdPosition = -1;
    std::int64_t _notifyPosition = -1;
    std::int64_t _lastBytePosition = -1;
};

// Binds port 0 so the system picks a free port, read back with getsockname; the wake pipe lets
// Stop interrupt the acceptor's poll. On any failure the UniqueFd closes the listener and the
// constructor throws.
FaultProxy::FaultProxy(unsigned short originPort) : _originPort(originPort)
{
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = Loopback(0);
    socklen_t size = sizeof address;
    if (!listener.Valid() || ::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.Get(), 64) != 0 ||
        ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        ::pipe2(_wake, O_CLOEXEC) != 0)
        throw std::runtime_error("the fault proxy cannot listen on 127.0.0.1");
    _port = ntohs(address.sin_port);
    // From here the proxy owns the raw descriptor and closes it in Stop.
    _listener = listener.Release();
    // The acceptor starts last, after every member it reads is set.
    _acceptor = std::thread([this] { Accept(); });
}

FaultProxy::~FaultProxy()
{
    Stop();
}

std::string FaultProxy::BaseUrl() const
{
    return "http://127.0.0.1:" + std::to_string(_port);
}

// Counters and numbering are reset with the script, so the next installer connection takes
// installerFaults[0] and the next description connection again counts as the first.
void FaultProxy::SetScript(Script script)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _script = std::move(script);
    _stats = Stats();
    _nextInstallerFault = 0;
    _descriptionSeen = false;
    _lastInstallerByte = {};
}

void FaultProxy::ClearHooks()
{
    std::lock_guard<std::mutex> lock(_mutex);
    _script.onDescriptionHeld = nullptr;
    _script.onFilePosition = nullptr;
    // With the positions reset, new description connections are not held; connections already
    // classified keep their own copies but find the hooks gone.
    _script.holdDescriptionAt = -1;
    _script.notifyAtFilePosition = -1;
}

FaultProxy::Stats FaultProxy::GetStats() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _stats;
}

std::chrono::steady_clock::time_point FaultProxy::LastInstallerByte() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _lastInstallerByte;
}

// exchange lets only the first call do the work, so the destructor after an explicit Stop does
// nothing. Workers check _stopping every PollMs, also while stalled, so the joins below end.
void FaultProxy::Stop()
{
    if (_stopping.exchange(true))
        return;
    const char byte = 0;
    if (::write(_wake[1], &byte, 1) < 0)
    {
        // The acceptor still sees the stop flag at its next poll.
    }
    if (_acceptor.joinable())
        _acceptor.join();
    // _workers is touched only by the acceptor, so once it is joined the list can be walked here
    // without the mutex.
    for (Worker& worker : _workers)
        worker.thread.join();
    ::close(_listener);
    ::close(_wake[0]);
    ::close(_wake[1]);
}

void FaultProxy::Accept()
{
    while (!_stopping)
    {
        pollfd p[2] = {{_listener, POLLIN, 0}, {_wake[0], POLLIN, 0}};
        // A wake byte or a timeout just loops back to the stop check.
        if (::poll(p, 2, PollMs) <= 0 || !(p[0].revents & POLLIN))
            continue;
        const int client = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        // Finished relays are joined as new ones come, so a long soak does
        // not pile up threads.
        _workers.erase(std::remove_if(_workers.begin(), _workers.end(),
                                      [](Worker& worker) {
                                          if (!*worker.done)
                                              return false;
                                          worker.thread.join();
                                          return true;
                                      }),
                       _workers.end());
        // The thread sets the shared flag after Relay returns, so a later accept can join it
        // without blocking.
        auto done = std::make_shared<std::atomic<bool>>(false);
        _workers.push_back({std::thread([this, client, done] {
                                Relay(client);
                                *done = true;
                            }),
                            done});
    }
}

// When the origin cannot be reached, returning closes the client's socket with no answer.
void FaultProxy::Relay(int clientFd)
{
    UniqueFd client(clientFd);
    UniqueFd origin(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = Loopback(_originPort);
    if (!origin.Valid() || ::connect(origin.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return;
    Connection(*this, std::move(client), std::move(origin)).Run();
}

} // namespace Soak
