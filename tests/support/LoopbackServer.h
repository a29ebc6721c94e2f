#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace TestSupport
{

/// An HTTP or HTTPS server on 127.0.0.1 with an ephemeral port, for tests.
///
/// It starts in the constructor and stops in Stop() or the destructor
/// (which also releases stalled answers). Each path is scripted with
/// Serve(); a path that is not scripted is answered 404 with a short body.
/// Every request is recorded with its method, target and headers.
///
///     TestSupport::LoopbackServer server;
///     server.Serve("/a.json", {200, "{}"});
///     LoopbackServer::Reply file;
///     file.file = "/tmp/big.bin";      // streamed, "Range" honoured
///     file.cutAfter = 1000;            // then end the connection
///     file.cut = LoopbackServer::Cut::Abrupt;
///     server.Serve("/big.bin", file);
///     LoopbackServer::Reply liar;
///     liar.endless = true;               // a body without end ...
///     liar.contentLength = 10LL << 30;   // ... announced as 10 GiB
///     server.Serve("/endless.bin", liar);
///     session.Request(server.Url("/big.bin"), {});
///     server.Requests().back().Header("Range");
///
/// For HTTPS, pass the server certificate and key (see TestCertificates);
/// the client must trust their CA.
class LoopbackServer
{
public:
    /// How the body travels.
    enum class Body
    {
        WithLength, ///< "Content-Length" (the default)
        Chunked,    ///< chunked transfer coding, no "Content-Length"
        UntilClose  ///< no length: the body ends when the connection closes
    };

    /// How a cut (cutAfter) ends the connection.
    enum class Cut
    {
        Orderly, ///< a normal close: the client sees the end of the stream
        Abrupt   ///< a reset: the client's read fails
    };

    /// The scripted answer for one path.
    struct Reply
    {
        int status = 200;
        std::string body; ///< the content, unless `file` is set
        std::string file; ///< serve this file's content (streamed from disk)
        /// Extra response headers, sent as given: a "Content-Length" that
        /// is not a number reaches the client (for an UntilClose body; a
        /// WithLength body sets its own).
        std::vector<std::pair<std::string, std::string>> headers;
        /// For a 200 with content: answer "Range: bytes=S-" / "bytes=S-E"
        /// with 206 and "Content-Range", and a start at or past the end with
        /// 416 and "Content-Range: bytes */SIZE". False: ignore "Range".
        bool ranges = true;
        Body mode = Body::WithLength;
        /// Send only this many body bytes, then end the connection (`cut`).
        /// A Chunked body so cut lacks its last chunk; -1: the whole body.
        std::int64_t cutAfter = -1;
        Cut cut = Cut::Orderly;
        /// Send this many body bytes, then nothing more until the server
        /// stops; -1: no stall.
        std::int64_t stallAfter = -1;
        /// Pause this long after each 64 KB piece of the body (a slow
        /// server); 0: send at full speed.
        int pieceDelayMs = 0;
        /// Wait this long before anything of the answer is sent; 0: none.
        int answerDelayMs = 0;
        /// Send this many body bytes (one at least), then the rest only
        /// once Release() is called (or the server stops); -1: no hold.
        std::int64_t holdAfter = -1;

        // Hostile and real-server behaviours. They combine with the above.

        /// Announce this "Content-Length" whatever the body is (a lying
        /// server, e.g. 10 GiB over a short or endless body); -1: the true
        /// length. For WithLength bodies.
        std::int64_t contentLength = -1;
        /// Send `body` (or "x" when empty) over and over without end, until
        /// the client goes away or the server stops. "Range" is ignored.
        /// WithLength sends `contentLength` when set and no length at all
        /// otherwise; Chunked sends chunks without end.
        bool endless = false;
        /// Send the body one byte at a time with this pause after each (a
        /// trickling server); 0: off. Overrides pieceDelayMs.
        int trickleMs = 0;
        /// Send `body` gzip-compressed with "Content-Encoding: gzip", as a
        /// server that compresses on its own accord does (the length is
        /// the compressed one).
        bool gzip = false;
        // A chunked body cut short (no last chunk, then an orderly close):
        // mode = Body::Chunked with cutAfter = K.
        /// Send these bytes as the whole answer, head included, as they
        /// stand (a broken or hostile server): `trickleMs` sends them a byte
        /// at a time, `endless` over and over, `holdAfter` holds them after
        /// so many bytes until Release(), and `stallAfter` 0 keeps the
        /// connection open afterwards until the server stops; otherwise it
        /// ends in an orderly way. "": the answer is built from the rest.
        std::string raw;
        /// End the connection without a byte of answer.
        bool noAnswer = false;
        /// When set: answer 401 unless the request carries these Basic
        /// credentials.
        std::string user;
        std::string password;
    };

    /// One recorded request.
    struct Request
    {
        std::string method;
        std::string target; ///< as sent, query included
        std::vector<std::pair<std::string, std::string>> headers;
        /// The client's port: equal ports mean one reused connection.
        unsigned short clientPort = 0;

        /// The first header of that name (letter case ignored); "" when none.
        std::string Header(const std::string& name) const;
        bool HasHeader(const std::string& name) const;
    };

    /// A plain HTTP server.
    LoopbackServer();
    /// An HTTPS server with this certificate and key (PEM files).
    LoopbackServer(const std::string& certFile, const std::string& keyFile);
    ~LoopbackServer();

    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    /// Scripts the answer for a path (the target without its query, or the
    /// whole target when that is scripted too). Replaces an earlier one.
    void Serve(const std::string& path, const Reply& reply);

    /// The status of the answer to a target that is not scripted: 404
    /// unless set; 403 plays a server that checks signed addresses byte for
    /// byte (Serve() the target exactly as published, query left out).
    void SetMissingStatus(int status);

    /// Shorthands: a fixed body with a status; a file.
    void ServeBody(const std::string& path, const std::string& body, int status = 200);
    void ServeFile(const std::string& path, const std::string& file);

    unsigned short Port() const;
    /// "http://127.0.0.1:PORT" (or "https://...").
    std::string BaseUrl() const;
    /// BaseUrl() followed by the path.
    std::string Url(const std::string& path) const;

    /// The requests received so far, in order of arrival.
    std::vector<Request> Requests() const;

    /// Lets the answers held at their `holdAfter` go on; from now on no
    /// answer of this server holds there.
    void Release();

    /// Stops accepting, releases stalled answers, ends open connections and
    /// waits for the server's threads. Called by the destructor.
    void Stop();

    class Impl;

private:
    std::unique_ptr<Impl> _impl;
};

/// A JSON text nested `depth` levels deep: "[[[...]]]".
std::string DeepJson(int depth);

/// A port on 127.0.0.1 with nothing listening (bound, then released), for
/// refused connections.
unsigned short ClosedPort();

} // namespace TestSupport
