#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace Tolmera
{

/// Measures the time between its construction and its destruction and, at
/// levels 1 to 3, logs it under the category "timing" as
/// "<name> : <elapsed> <unit>".
class CTiming
{
public:
    CTiming(const std::string& name, int level, bool milliseconds);
    virtual ~CTiming() noexcept;

    CTiming(const CTiming&) = delete;
    CTiming& operator=(const CTiming&) = delete;

    /// Time since construction, in ms (truncated) or µs.
    virtual std::int64_t Elapsed();

    /// "ms" or "micros".
    virtual std::string UnitName();

private:
    std::int64_t measure();

    std::string _name;
    int _level;
    bool _milliseconds;
    std::chrono::system_clock::time_point _start;
    std::chrono::system_clock::time_point _last{};
};

} // namespace Tolmera
