#pragma once

#include <memory>

namespace TestSupport
{

/// A TCP relay on 127.0.0.1 (ephemeral port) in front of a server, which
/// passes the client's bytes on at once and the server's bytes at once for
/// the first `fullSpeedMs` of each connection, then one byte every
/// `trickleMs`: a TLS record the server sends afterwards reaches the client
/// a byte at a time, as from a hostile server or a failing network. A
/// connection ends when either side ends it, after `limitMs`, or when the
/// relay goes (which stops and waits for everything it started).
class TrickleRelay
{
public:
    TrickleRelay(unsigned short serverPort, int fullSpeedMs, int trickleMs, int limitMs = 20000);
    ~TrickleRelay();
    TrickleRelay(const TrickleRelay&) = delete;
    TrickleRelay& operator=(const TrickleRelay&) = delete;

    unsigned short Port() const;

private:
    class Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace TestSupport
