/*
 * Runs nginx on loopback with a configuration written into its own scratch folder, and reads its
 * access log back. The constructor checks for the binary, then calls TryStart up to five times.
 * Each try picks fresh ports, rewrites nginx.conf and launches nginx as a ChildProcess. It then
 * polls every 10 ms until nginx exits, which fails that try, or until every port accepts a TCP
 * connection. Requests parses the timed log format into Request records.
 */
#include "bench/support/NginxServer.h"

#include "tests/support/LoopbackServer.h"
#include "tests/support/TempDir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace Bench
{

const char* const NginxServer::Program = "/usr/sbin/nginx";

namespace
{

bool Answers(unsigned short port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

} // namespace

NginxServer::NginxServer(const std::string& root) : NginxServer(root, "", "") {}

NginxServer::NginxServer(const std::string& root, const std::string& certFile, const std::string& keyFile)
{
    if (::access(Program, X_OK) != 0)
        throw std::runtime_error(std::string(Program) + " is missing: run scripts/install-deps");
    // A port taken between ClosedPort() and nginx's bind makes nginx exit: try again.
    for (int attempt = 0; attempt < 5; ++attempt)
        if (TryStart(root, certFile, keyFile))
            return;
    // Reached after five early exits; the error log is read while _dir still exists.
    throw std::runtime_error("nginx did not start: " + TestSupport::ReadFile(_dir / "error.log"));
}

NginxServer::~NginxServer()
{
    // Stop sends SIGTERM to the group, then SIGKILL after the default 3 s grace.
    if (_process)
        _process->Stop();
}

bool NginxServer::TryStart(const std::string& root, const std::string& certFile, const std::string& keyFile)
{
    _httpPort = TestSupport::ClosedPort();
    const bool https = !certFile.empty();
    // 0 marks a server with no HTTPS; HttpsUrl refuses it.
    _httpsPort = https ? TestSupport::ClosedPort() : 0;
    const std::string d = _dir.Path();
    std::ofstream conf(_dir / "nginx.conf", std::ios::trunc);
    // With daemon and master off, nginx stays the single child process, so Wait and Stop act on it
    // directly; every file it writes goes under the scratch folder.
    conf << "daemon off;\n"
            "master_process off;\n"
            "worker_processes 1;\n"
            "pid "
         << d << "/nginx.pid;\n"
         << "lock_file " << d << "/nginx.lock;\n"
         << "error_log " << d << "/error.log warn;\n"
         << "events { worker_connections 64; }\n"
            "http {\n"
            // When the answer ended and how long since the request's first byte, for Requests().
            "  log_format timed '$msec $request_time $status \"$request\"';\n"
            "  access_log "
         << d << "/access.log timed;\n"
         << "  client_body_temp_path " << d << "/body;\n"
         << "  proxy_temp_path " << d << "/proxy;\n"
         << "  fastcgi_temp_path " << d << "/fastcgi;\n"
         << "  uwsgi_temp_path " << d << "/uwsgi;\n"
         << "  scgi_temp_path " << d << "/scgi;\n"
         << "  default_type application/octet-stream;\n"
            "  sendfile on;\n"
            "  tcp_nopush on;\n"
            "  server {\n"
            "    listen 127.0.0.1:"
         << _httpPort << ";\n"
         << "    root " << root << ";\n"
         << "  }\n";
    if (https)
        conf << "  server {\n"
                "    listen 127.0.0.1:"
             << _httpsPort << " ssl;\n"
             << "    ssl_certificate " << certFile << ";\n"
             << "    ssl_certificate_key " << keyFile << ";\n"
             << "    root " << root << ";\n"
             << "  }\n";
    conf << "}\n";
    conf.close();
    if (!conf)
        throw std::runtime_error("cannot write " + (_dir / "nginx.conf"));

    ChildProcess::Options options;
    // The prefix, configuration and early error log all point into the scratch folder.
    options.argv = {Program, "-p", d + "/", "-c", d + "/nginx.conf", "-e", d + "/error.log"};
    options.stderrFile = _dir / "stderr.log";
    _process = std::make_unique<ChildProcess>(options);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end)
    {
        // Wait(0) does not block: if nginx has already ended, this try fails and the constructor
        // retries with new ports.
        if (_process->Wait(0))
        {
            _process.reset();
            return false;
        }
        if (Answers(_httpPort) && (!https || Answers(_httpsPort)))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Resetting kills and reaps the unanswering nginx before the throw.
    _process.reset();
    throw std::runtime_error("nginx did not answer within 10 s");
}

std::string NginxServer::HttpUrl(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(_httpPort) + path;
}

std::string NginxServer::HttpsUrl(const std::string& path) const
{
    if (_httpsPort == 0)
        throw std::logic_error("this nginx serves no HTTPS");
    return "https://127.0.0.1:" + std::to_string(_httpsPort) + path;
}

std::vector<NginxServer::Request> NginxServer::Requests() const
{
    std::vector<Request> requests;
    std::istringstream log(TestSupport::ReadFile(_dir / "access.log"));
    std::string line;
    while (std::getline(log, line))
    {
        // MSEC REQUEST_TIME STATUS "METHOD TARGET PROTOCOL"
        std::istringstream fields(line);
        Request r;
        double took = 0;
        std::string method;
        // Lines that fail to parse, or whose quoted request is too short to hold more than the
        // quote, are skipped. For example, 100.500 0.250 200 "GET /a.bin HTTP/1.1" gives method
        // GET, target /a.bin and received 100.25.
        if (!(fields >> r.answered >> took >> r.status >> method >> r.target) || method.size() < 2)
            continue;
        r.method = method.substr(1);
        r.received = r.answered - took;
        requests.push_back(r);
    }
    return requests;
}

} // namespace Bench
