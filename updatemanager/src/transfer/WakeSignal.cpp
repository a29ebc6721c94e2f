#include "updatemanager/src/transfer/WakeSignal.h"

#include <ctime>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Tolmera::UpdateManager
{

namespace
{

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the futex word must be the atomic's own storage");

std::uint32_t* Word(std::atomic<std::uint32_t>& epoch)
{
    return reinterpret_cast<std::uint32_t*>(&epoch);
}

} // namespace

void WakeSignal::Wait(Ticket ticket, std::chrono::milliseconds timeout)
{
    if (timeout.count() <= 0)
        return;
    struct timespec relative = {};
    relative.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    relative.tv_nsec = static_cast<long>(timeout.count() % 1000) * 1000000L;
    // The kernel compares the word with the ticket and sleeps in one step, so
    // a Notify between Arm and here makes this return at once (EAGAIN).
    // EINTR and a time-out end the wait as well; the caller looks again.
    ::syscall(SYS_futex, Word(_epoch), FUTEX_WAIT_PRIVATE, ticket, &relative, nullptr, 0);
}

void WakeSignal::Notify()
{
    _epoch.fetch_add(1, std::memory_order_seq_cst);
    ::syscall(SYS_futex, Word(_epoch), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

} // namespace Tolmera::UpdateManager
