#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace Tolmera::UpdateManager
{

/// Ends one thread's timed wait as soon as another thread signals, without
/// a lock on either side.
///
/// The waiter takes a ticket first, then looks for work, then waits with
/// that ticket: a Notify made after the ticket was taken ends the wait at
/// once (or keeps it from starting), so no signal given between the look and
/// the wait is lost. Notify never blocks: one atomic increment and one wake
/// call to the kernel. A wait may also end early for no reason; the waiter
/// looks again and takes a new ticket.
class WakeSignal
{
public:
    using Ticket = std::uint32_t;

    WakeSignal() = default;
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    /// The ticket for the next Wait: take it before looking for work.
    Ticket Arm() const { return _epoch.load(std::memory_order_seq_cst); }

    /// Returns once Notify has been called since `ticket` was taken, or
    /// after `timeout`, whichever comes first.
    void Wait(Ticket ticket, std::chrono::milliseconds timeout);

    /// Ends the current wait, or the next one whose ticket predates this call.
    void Notify();

private:
    std::atomic<std::uint32_t> _epoch{0};
};

} // namespace Tolmera::UpdateManager
