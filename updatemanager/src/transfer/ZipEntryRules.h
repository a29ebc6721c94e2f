#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace Tolmera::UpdateManager
{

/// The rules an archive's entries must keep before the extraction writes
/// any of them, whichever way the archive is read: the checks before the
/// extraction and the extraction itself apply the same ones.

/// Whether an entry name could land outside the destination: empty,
/// absolute, with a drive letter, or with a ".." component.
bool EscapesDestination(std::string_view name);

/// Why an entry may not be written under `destination` for its name alone:
/// "its name holds a control byte", "it would be written outside " and the
/// quoted destination, or "" when its name is fine.
std::string NameRefusal(std::string_view name, const std::string& destination);

/// The path an entry name spells: its components without empty and "."
/// ones, joined by "/" ("./a//b/" gives "a/b").
std::string SpelledPath(std::string_view name);

/// Of `count` names, given by `nameAt`, the first two found that spell one
/// path (SpelledPath): the extraction would write the later over the
/// earlier. Their indices, or nothing when every name spells a path of its own.
std::optional<std::pair<std::size_t, std::size_t>>
TwoSpellingsOfOnePath(std::size_t count, const std::function<std::string_view(std::size_t)>& nameAt);

/// The bytes the archive library skips as a folder entry's data, whatever
/// its sizes say: the empty deflate stream (2 bytes) of a deflated folder,
/// nothing for any other method.
std::uint64_t FolderDataSkipped(std::uint16_t method);

/// Whether a folder entry stores other bytes than the library skips: those
/// it would read as the next entry, which no listing shows.
bool FolderCarriesData(std::uint16_t method, std::uint64_t compressedSize);

} // namespace Tolmera::UpdateManager
