#pragma once

#include <functional>

namespace Bench
{

/// Leaves nothing behind when a benchmark ends: each cleanup step runs
/// exactly once, either when its owner goes (a normal end or an exception
/// unwinding main) or, when SIGINT, SIGTERM or SIGHUP arrives first, on the
/// thread that waits for those signals, which then ends the process with
/// status 128 + the signal's number.
///
///     int main()
///     {
///         Bench::ExitCleanup::Install();          // before any thread starts
///         Bench::ExitCleanup::Step folder([&] { remove_all(path); });
///         ...
///     }                                         // folder.Run() here at the latest
///
/// Every step runs under one lock, so a step is never cut in half by the
/// signal path, and the signal path runs the steps left in reverse order of
/// their creation.
class ExitCleanup
{
public:
    /// Blocks the stop signals in the calling thread (and so in every thread
    /// it starts later) and starts the thread that waits for them. Call it
    /// first in main; calling it again changes nothing.
    static void Install();

    /// Runs `work` under the cleanup lock (for reaping a child process, so
    /// that the signal path never signals a process id already reused).
    static void Locked(const std::function<void()>& work);

    /// One cleanup step, registered on construction.
    class Step
    {
    public:
        explicit Step(std::function<void()> work);
        ~Step(); ///< Run()
        Step(const Step&) = delete;
        Step& operator=(const Step&) = delete;

        /// Runs the step now, unless it has already run.
        void Run();

    private:
        long _id;
    };
};

} // namespace Bench
