/*
 * Times a scope: the constructor records the start, and the destructor measures again and logs
 * name, elapsed time and unit through the system logger at levels 1 to 3; other levels only
 * measure.
 */
#include "basictools/CTiming.h"

#include "basictools/CLog.h"

namespace Tolmera
{

CTiming::CTiming(const std::string& name, int level, bool milliseconds)
    : _name(name), _level(level), _milliseconds(milliseconds), _start(std::chrono::system_clock::now())
{
}

CTiming::~CTiming() noexcept
{
    // The destructor is noexcept, so an exception from logging has to be caught here.
    try
    {
        const std::int64_t elapsed = measure();
        if (_level >= 1 && _level <= 3)
            Logger().Log("timing", _level, _name, " : ", elapsed, " ", UnitName());
    }
    catch (...)
    {
        // A timer must never turn a scope's exit into a failure.
    }
}

std::int64_t CTiming::Elapsed()
{
    return measure();
}

std::string CTiming::UnitName()
{
    return _milliseconds ? "ms" : "micros";
}

std::int64_t CTiming::measure()
{
    _last = std::chrono::system_clock::now();
    const std::int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(_last - _start).count();
    // Milliseconds truncate: 2999 µs gives 2.
    return _milliseconds ? micros / 1000 : micros;
}

} // namespace Tolmera
