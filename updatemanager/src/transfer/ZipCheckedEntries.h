#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace Tolmera::UpdateManager
{

/// The entries that the checks before extraction met, by the offset of each
/// entry's local header, with the Unix mode stored for each: what the
/// extraction needs once the names have been checked, a few bytes an entry.
class ZipCheckedEntries
{
public:
    /// The entry at `offset`, with `mode` (0 when none is stored).
    void Add(std::uint64_t offset, mode_t mode);
    /// After the last Add, before any look-up.
    void Seal();

    /// Whether the checks met an entry whose local header is at `offset`.
    bool Has(std::uint64_t offset) const;
    /// The mode stored for the entry at `offset`; 0 when none is.
    mode_t ModeAt(std::uint64_t offset) const;

    std::size_t Count() const { return _offsets.size(); }

private:
    std::size_t IndexOf(std::uint64_t offset) const;

    std::vector<std::uint64_t> _offsets; ///< sorted by Seal
    std::vector<std::uint16_t> _modes;   ///< beside the offsets
};

} // namespace Tolmera::UpdateManager
