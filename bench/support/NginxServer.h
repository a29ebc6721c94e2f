#pragma once

#include "bench/support/ChildProcess.h"
#include "bench/support/ScratchDir.h"

#include <memory>
#include <string>
#include <vector>

namespace Bench
{

/// nginx from the system (/usr/sbin/nginx) serving one folder on 127.0.0.1,
/// over HTTP and, with a certificate and key, over HTTPS, each on an
/// ephemeral port.
///
/// Its configuration, pid file, logs and temporary folders live in a
/// folder of its own; it runs in the foreground as one process (no daemon,
/// no master, so no user switch), is started by the constructor once its
/// ports answer, and is stopped by the destructor. Sendfile is on.
class NginxServer
{
public:
    static const char* const Program;

    /// One answered request, as the access log has it.
    struct Request
    {
        double received = 0; ///< realtime clock, seconds: when its first byte came (1 ms steps)
        double answered = 0; ///< realtime clock, seconds: when its answer was sent
        int status = 0;
        std::string method;
        std::string target;
    };

    /// HTTP only. Throws std::runtime_error when nginx is missing or does not start.
    explicit NginxServer(const std::string& root);
    /// HTTP and HTTPS. Throws std::runtime_error when nginx is missing or does not start.
    NginxServer(const std::string& root, const std::string& certFile, const std::string& keyFile);
    ~NginxServer();

    std::string HttpUrl(const std::string& path) const;
    /// Throws std::logic_error when the server has no HTTPS.
    std::string HttpsUrl(const std::string& path) const;

    /// The requests answered so far, in the order their answers ended. nginx
    /// logs a request once it has been answered, so a large file's request
    /// appears only at the end of its transfer, with its start in `received`.
    std::vector<Request> Requests() const;

private:
    bool TryStart(const std::string& root, const std::string& certFile, const std::string& keyFile);

    ScratchDir _dir;
    unsigned short _httpPort = 0;
    unsigned short _httpsPort = 0; ///< 0: no HTTPS
    std::unique_ptr<ChildProcess> _process;
};

} // namespace Bench
