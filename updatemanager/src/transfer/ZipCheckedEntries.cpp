/*
 * Keeps offsets and modes in two parallel vectors; Seal sorts them once by offset so that Has and
 * ModeAt can binary-search through IndexOf.
 */
#include "updatemanager/src/transfer/ZipCheckedEntries.h"

#include <algorithm>
#include <numeric>

namespace Tolmera::UpdateManager
{

void ZipCheckedEntries::Add(std::uint64_t offset, mode_t mode)
{
    _offsets.push_back(offset);
    // The file type and permission bits of a mode_t fit in 16 bits.
    _modes.push_back(static_cast<std::uint16_t>(mode));
}

void ZipCheckedEntries::Seal()
{
    if (std::is_sorted(_offsets.begin(), _offsets.end()))
    {
        _offsets.shrink_to_fit();
        _modes.shrink_to_fit();
        return;
    }
    // An index permutation is sorted and then applied to both vectors, so each mode stays beside
    // its offset: offsets 30, 10 give order 1, 0.
    std::vector<std::uint32_t> order(_offsets.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(),
              [this](std::uint32_t a, std::uint32_t b) { return _offsets[a] < _offsets[b]; });
    std::vector<std::uint64_t> offsets(order.size());
    std::vector<std::uint16_t> modes(order.size());
    for (std::size_t i = 0; i < order.size(); ++i)
    {
        offsets[i] = _offsets[order[i]];
        modes[i] = _modes[order[i]];
    }
    _offsets.swap(offsets);
    _modes.swap(modes);
}

std::size_t ZipCheckedEntries::IndexOf(std::uint64_t offset) const
{
    const auto it = std::lower_bound(_offsets.begin(), _offsets.end(), offset);
    // An offset that is not stored yields size(), which Has and ModeAt treat as absent.
    return it != _offsets.end() && *it == offset ? static_cast<std::size_t>(it - _offsets.begin()) : _offsets.size();
}

bool ZipCheckedEntries::Has(std::uint64_t offset) const
{
    return IndexOf(offset) < _offsets.size();
}

mode_t ZipCheckedEntries::ModeAt(std::uint64_t offset) const
{
    const std::size_t i = IndexOf(offset);
    return i < _modes.size() ? static_cast<mode_t>(_modes[i]) : 0;
}

} // namespace Tolmera::UpdateManager
