#pragma once

#include <atomic>
#include <memory>
#include <mutex>

/// Gives a class one lazily created, process-wide instance.
///
/// T derives from CSingleton<T>. The instance is created on the first
/// Instance() call under a mutex of T's own and is read without a lock once it
/// exists. Destroy() deletes it (a later Instance() creates a new one); an
/// instance still alive at process exit is deleted then.
///
/// Destroy() may only run while no other thread uses the instance.
template <class T>
class CSingleton
{
public:
    /// Returns the instance, creating it with T's default constructor on the
    /// first call. An exception from T's constructor passes to the caller and
    /// leaves no instance behind.
    static T* Instance()
    {
        Holder& h = holder();
        T* p = h.pointer.load(std::memory_order_acquire);
        if (p)
            return p;
        std::lock_guard<std::mutex> lock(h.mutex);
        p = h.pointer.load(std::memory_order_relaxed);
        if (!p)
        {
            h.owned = std::make_unique<T>();
            p = h.owned.get();
            h.pointer.store(p, std::memory_order_release);
        }
        return p;
    }

    /// Deletes the instance if there is one.
    static void Destroy()
    {
        Holder& h = holder();
        if (!h.pointer.load(std::memory_order_acquire))
            return;
        std::lock_guard<std::mutex> lock(h.mutex);
        h.pointer.store(nullptr, std::memory_order_release);
        h.owned.reset();
    }

    virtual ~CSingleton() = default;

protected:
    CSingleton() = default;
    CSingleton(const CSingleton&) = delete;
    CSingleton& operator=(const CSingleton&) = delete;

private:
    struct Holder
    {
        std::atomic<T*> pointer{nullptr};
        std::unique_ptr<T> owned;
        std::mutex mutex;
    };

    static Holder& holder()
    {
        // A function-local static exists before first use and is destroyed at
        // exit, which deletes an instance still held then.
        static Holder h;
        return h;
    }
};
