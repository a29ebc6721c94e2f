// The install helper: a privileged service that reports its version and runs
// shell commands as root for the user who registered it.
//
//   <label> --label LABEL --allowed-uid UID [--pid-file PATH]
//
// Requests are dictionaries whose "message" data is "GETVERSION" or "run "
// followed by a command line; replies carry the answer under "message":
// the bundle version of the "InstallHelper-Info.plist" beside the program,
// "ok" when the command exited with status 0, or a text saying what failed.
// Only clients running as root or as the allowed user are served, and both
// alike: first, and outside the budget that other users share. The helper
// exits on SIGTERM (announcing it to its clients) or when its socket file
// disappears, within 2 s even while a command still runs.

#include "basictools/Paths.h"
#include "basictools/PlistFile.h"
#include "platform/MessageService.h"
#include "platform/Process.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using Tolmera::Platform::Message;

namespace
{

// How long a stop request waits for the request in hand.
const std::chrono::seconds StopGrace(2);

std::string OwnFolder()
{
    const std::string path = Tolmera::GetExecutablePath();
    return path.empty() ? "." : path.substr(0, path.rfind('/'));
}

std::string ReadVersion()
{
    Tolmera::PlistFile plist(OwnFolder() + "/InstallHelper-Info.plist");
    return plist.IsUsable() ? Tolmera::GetBundleVersion(plist) : std::string();
}

std::string Answer(const std::string& request, const std::string& version)
{
    if (request == "GETVERSION")
        return version;
    if (request.compare(0, 4, "run ") == 0)
    {
        const int status = Tolmera::Platform::RunProgram({"/bin/sh", "-c", request.substr(4)});
        return status == 0 ? "ok" : "failed: exit status " + std::to_string(status);
    }
    return "unknown request";
}

} // namespace

int main(int argc, char** argv)
{
    std::string label, pidFile;
    long allowed = -1;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        if (!std::strcmp(argv[i], "--label"))
            label = argv[i + 1];
        else if (!std::strcmp(argv[i], "--allowed-uid"))
            allowed = std::strtol(argv[i + 1], nullptr, 10);
        else if (!std::strcmp(argv[i], "--pid-file"))
            pidFile = argv[i + 1];
    }
    if (label.empty() || allowed < 0)
    {
        std::cerr << "usage: " << argv[0] << " --label LABEL --allowed-uid UID [--pid-file PATH]\n";
        return 2;
    }

    // Signals are taken by the watcher thread below, not delivered at random.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // Other users' connections are held below the soft descriptor limit
    // (MessageService.h): the higher it is, the more stays for root.
    rlimit descriptors = {};
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur < descriptors.rlim_max)
    {
        descriptors.rlim_cur = descriptors.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &descriptors);
    }

    const std::string version = ReadVersion();
    const uid_t allowedUid = static_cast<uid_t>(allowed);
    try
    {
        // Whoever finds the socket answering finds the pid file complete, so
        // the helper can be stopped as soon as it is reachable.
        if (!pidFile.empty())
        {
            const std::string temporary = pidFile + ".tmp";
            std::ofstream(temporary) << getpid() << "\n";
            ::rename(temporary.c_str(), pidFile.c_str());
        }

        Tolmera::Platform::MessageService service(
            label, true,
            [&](const Message& request, uid_t peer) -> std::optional<Message> {
                std::string text;
                request.GetData("message", text);
                Message reply;
                reply.SetString("source", label);
                if (peer != 0 && peer != allowedUid)
                    reply.SetData("message", "refused: user id " + std::to_string(peer) + " may not use " + label);
                else
                    reply.SetData("message", Answer(text, version));
                return reply;
            },
            allowedUid);

        std::mutex mutex;
        std::condition_variable served;
        bool stopped = false;
        std::thread watcher([&] {
            const timespec tick{0, 200 * 1000 * 1000};
            for (;;)
            {
                const int sig = sigtimedwait(&signals, nullptr, &tick);
                struct stat st = {};
                if (sig > 0 || ::stat(service.SocketPath().c_str(), &st) != 0)
                    break;
            }
            service.AnnounceTermination();
            service.Stop();
            // A command still running holds the service; the request to end
            // wins over it (the command itself goes on as an orphan).
            std::unique_lock<std::mutex> lock(mutex);
            if (!served.wait_for(lock, StopGrace, [&] { return stopped; }))
            {
                ::unlink(service.SocketPath().c_str());
                ::_exit(0);
            }
        });
        service.Run();
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopped = true;
        }
        served.notify_all();
        watcher.join();
    }
    catch (const std::exception& e)
    {
        std::cerr << label << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}
