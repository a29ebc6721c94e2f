#pragma once

#include "bench/support/ChildProcess.h"
#include "bench/support/ScratchDir.h"

#include <memory>
#include <string>

namespace Bench
{

/// nginx from the system (/usr/sbin/nginx) serving one folder on 127.0.0.1,
/// over HTTP and, with a certificate and key, over HTTPS, each on an
/// ephemeral port.
///
/// Its configuration, pid file, logs and temporary folders live in a
/// folder of its own; it runs in the foreground as one process (no daemon,
/// no master, so no user switch), is started by the constructor once both
/// ports answer, and is stopped by the destructor. Sendfile is on.
class NginxServer
{
public:
    static const char* const Program;

    /// Throws std::runtime_error when nginx is missing or does not start.
    NginxServer(const std::string& root, const std::string& certFile, const std::string& keyFile);
    ~NginxServer();

    std::string HttpUrl(const std::string& path) const;
    std::string HttpsUrl(const std::string& path) const;

private:
    bool TryStart(const std::string& root, const std::string& certFile, const std::string& keyFile);

    ScratchDir _dir;
    unsigned short _httpPort = 0;
    unsigned short _httpsPort = 0;
    std::unique_ptr<ChildProcess> _process;
};

} // namespace Bench
