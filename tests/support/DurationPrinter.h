#pragma once

#include <chrono>
#include <ostream>
#include <ratio>
#include <type_traits>

// Lets GoogleTest print a std::chrono duration as its count and unit
// ("250 ms") instead of as the bytes of an object. GoogleTest finds PrintTo
// through argument-dependent lookup, which looks only in the namespace of
// the duration's own type: that is why it lives in std::chrono.
namespace std::chrono
{

template <class Rep, class Period>
void PrintTo(const duration<Rep, Period>& value, std::ostream* os)
{
    *os << value.count() << ' ';
    if constexpr (std::is_same_v<Period, std::nano>)
        *os << "ns";
    else if constexpr (std::is_same_v<Period, std::micro>)
        *os << "us";
    else if constexpr (std::is_same_v<Period, std::milli>)
        *os << "ms";
    else if constexpr (std::is_same_v<Period, std::ratio<1>>)
        *os << "s";
    else if constexpr (std::is_same_v<Period, std::ratio<60>>)
        *os << "min";
    else if constexpr (std::is_same_v<Period, std::ratio<3600>>)
        *os << "h";
    else
        *os << "x " << Period::num << '/' << Period::den << " s";
}

} // namespace std::chrono
