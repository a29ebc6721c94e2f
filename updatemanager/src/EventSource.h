#pragma once

#include <set>

namespace Tolmera
{

/// A listener of events of type E.
template <typename E>
class IEventListener
{
public:
    virtual ~IEventListener() = default;
    virtual void OnEvent(const E& event) = 0;
};

/// The registered listeners of one event type, notified synchronously in the
/// order of their addresses. The source owns none of them: a listener that
/// is destroyed removes itself first. Listeners are added and removed on the
/// notifying thread, never from inside OnEvent of the same source.
template <typename E>
class EventSource
{
public:
    virtual ~EventSource() = default;

    /// Registers the listener; a second registration changes nothing.
    void AddListener(IEventListener<E>* listener) { _listeners.insert(listener); }

    /// Unregisters the listener; an unknown pointer is ignored.
    void RemoveListener(IEventListener<E>* listener) { _listeners.erase(listener); }

    /// Calls every listener, lowest address first.
    void Notify(const E& event)
    {
        for (IEventListener<E>* listener : _listeners)
        {
            if (listener)
                listener->OnEvent(event);
        }
    }

private:
    std::set<IEventListener<E>*> _listeners;
};

} // namespace Tolmera
