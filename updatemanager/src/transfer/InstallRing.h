#pragma once

#include <array>
#include <atomic>
#include <cstddef>

namespace Tolmera::UpdateManager
{

/// A lock-free ring for exactly one producer thread and one consumer thread.
///
/// Slots - 1 entries fit (one slot stays free to tell full from empty). A
/// push onto a full ring is refused. The producer publishes a slot with a
/// release store of the write index and the consumer takes it after an
/// acquire load (and the other way round for the read index), so whatever
/// the producer wrote before Push is visible to the consumer after Pop. The
/// two indices lie on separate cache lines.
template <typename T, std::size_t Slots>
class InstallRing
{
public:
    static constexpr std::size_t Capacity = Slots - 1;

    /// Producer only. False when the ring is full (the value is dropped).
    bool Push(T value)
    {
        const std::size_t w = _write.load(std::memory_order_relaxed);
        const std::size_t next = (w + 1) % Slots;
        if (next == _read.load(std::memory_order_acquire))
            return false;
        _slots[w] = value;
        _write.store(next, std::memory_order_release);
        return true;
    }

    /// Consumer only. False when the ring is empty.
    bool Pop(T& value)
    {
        const std::size_t r = _read.load(std::memory_order_relaxed);
        if (r == _write.load(std::memory_order_acquire))
            return false;
        value = _slots[r];
        _read.store((r + 1) % Slots, std::memory_order_release);
        return true;
    }

    /// Consumer side: whether an entry waits.
    bool HasEntry() const { return _read.load(std::memory_order_relaxed) != _write.load(std::memory_order_acquire); }

private:
    std::array<T, Slots> _slots{};
    alignas(64) std::atomic<std::size_t> _write{0};
    alignas(64) std::atomic<std::size_t> _read{0};
};

} // namespace Tolmera::UpdateManager
