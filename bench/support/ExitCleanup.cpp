/*
 * Keeps every cleanup step in one process-wide registry, keyed by a rising id and guarded by a
 * single mutex. Install blocks SIGINT, SIGTERM and SIGHUP and starts a detached thread that waits
 * for them with sigwait. On a signal, that thread takes the lock, runs the steps still registered
 * from newest to oldest, and ends the process. A Step registers its work when built, and Run
 * removes the work before calling it, so a step runs at most once, whichever path reaches it
 * first.
 */
#include "bench/support/ExitCleanup.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

namespace Bench
{

namespace
{

struct Registry
{
    std::mutex lock;
    // Ordered by id, so reverse iteration runs the newest step first: ids 0, 1, 2 run as 2, 1, 0.
    std::map<long, std::function<void()>> steps;
    long next = 0;
};

Registry& TheRegistry()
{
    static Registry registry;
    return registry;
}

sigset_t StopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

void WaitForStop()
{
    const sigset_t set = StopSignals();
    int signal = 0;
    if (sigwait(&set, &signal) != 0)
        return;
    Registry& registry = TheRegistry();
    // Held until _exit: an owner that tries to run its step now waits for the end.
    registry.lock.lock();
    std::fprintf(stderr, "\nstopped by signal %d: cleaning up\n", signal);
    for (auto it = registry.steps.rbegin(); it != registry.steps.rend(); ++it)
    {
        try
        {
            it->second();
        }
        catch (...)
        {
        }
    }
    std::fflush(nullptr);
    ::_exit(128 + signal);
}

} // namespace

void ExitCleanup::Install()
{
    static std::once_flag once;
    std::call_once(once, [] {
        const sigset_t set = StopSignals();
        // Threads started later inherit this mask, including the waiter, so the stop signals are
        // delivered only through sigwait.
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        std::thread(WaitForStop).detach();
    });
}

void ExitCleanup::Locked(const std::function<void()>& work)
{
    std::lock_guard<std::mutex> guard(TheRegistry().lock);
    work();
}

ExitCleanup::Step::Step(std::function<void()> work)
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    _id = registry.next++;
    registry.steps.emplace(_id, std::move(work));
}

ExitCleanup::Step::~Step()
{
    try
    {
        Run();
    }
    catch (...)
    {
    }
}

void ExitCleanup::Step::Run()
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    const auto it = registry.steps.find(_id);
    if (it == registry.steps.end())
        return;
    // Moved out and erased before the call, so a later Run or the signal path finds nothing to
    // run; the work runs while the lock is still held.
    const std::function<void()> work = std::move(it->second);
    registry.steps.erase(it);
    work();
}

} // namespace Bench
