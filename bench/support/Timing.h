#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>
#include <vector>

namespace Bench
{

/// Seconds since an arbitrary start (a steady clock).
inline double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/// Wall-clock seconds of one call.
inline double Seconds(const std::function<void()>& work)
{
    const double start = Now();
    work();
    return Now() - start;
}

/// The median (the mean of the two middle values for an even count).
inline double Median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

/// Times `ours` and `theirs` in turn, A B A B, `runs` times each, so that
/// both see the same state of the machine; returns their medians. `settle`,
/// when given, runs untimed before each of them (to write back what the run
/// before left dirty, say, so that no run pays for another's writes).
inline std::pair<double, double> Alternate(int runs, const std::function<void()>& ours,
                                           const std::function<void()>& theirs,
                                           const std::function<void()>& settle = {})
{
    std::vector<double> a, b;
    for (int i = 0; i < runs; ++i)
    {
        if (settle)
            settle();
        a.push_back(Seconds(ours));
        if (settle)
            settle();
        b.push_back(Seconds(theirs));
    }
    return {Median(a), Median(b)};
}

} // namespace Bench
