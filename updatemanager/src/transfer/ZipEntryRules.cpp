/*
 * Name rules shared by both ways of reading an archive. EscapesDestination looks at the raw name
 * and splits it at either slash. SpelledPath and SpelledHash split only at "/" and drop empty and
 * "." components, so names spelling one path share one hash. TwoSpellingsOfOnePath sorts the names
 * by that hash and builds path strings only for names of equal hash.
 */
#include "updatemanager/src/transfer/ZipEntryRules.h"

#include "basictools/Paths.h"
#include "updatemanager/src/transfer/ShellQuote.h"

#include <algorithm>
#include <vector>

namespace Tolmera::UpdateManager
{

namespace
{

// Compression method 8, deflate, in the zip format.
constexpr std::uint16_t Deflated = 8;

// Calls `part` for each component of `name` between "/", empty and "."
// ones left out.
template <typename Part>
void ForEachPart(std::string_view name, Part part)
{
    std::size_t start = 0;
    // `<=` visits the piece after the last "/" too; "a/" gives "a" and an empty piece, which is
    // dropped.
    while (start <= name.size())
    {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos)
            end = name.size();
        const std::string_view component = name.substr(start, end - start);
        if (!component.empty() && component != ".")
            part(component);
        start = end + 1;
    }
}

// A hash of the path a name spells, without building it.
std::uint64_t SpelledHash(std::string_view name)
{
    // 64-bit FNV-1a, with a "/" hashed between components just as SpelledPath joins them: "./a//b"
    // and "a/b" hash alike.
    std::uint64_t hash = 14695981039346656037ull;
    bool first = true;
    ForEachPart(name, [&](std::string_view component) {
        if (!first)
            hash = (hash ^ '/') * 1099511628211ull;
        first = false;
        for (const char c : component)
            hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    });
    return hash;
}

} // namespace

bool EscapesDestination(std::string_view name)
{
    if (name.empty() || name[0] == '/' || name[0] == '\\')
        return true;
    // A drive letter such as "C:x".
    if (name.size() >= 2 && name[1] == ':')
        return true;
    std::size_t start = 0;
    while (start <= name.size())
    {
        const std::size_t end = name.find_first_of("/\\", start);
        // A ".." component between either kind of slash, so "a\..\b" is caught while "..." is not.
        if (name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start) == "..")
            return true;
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return false;
}

std::string NameRefusal(std::string_view name, const std::string& destination)
{
    if (HoldsControlByte(std::string(name)))
        return "its name holds a control byte";
    if (EscapesDestination(name))
        return "it would be written outside " + StreamQuoted(destination);
    return std::string();
}

std::string SpelledPath(std::string_view name)
{
    std::string path;
    ForEachPart(name, [&path](std::string_view component) {
        if (!path.empty())
            path += '/';
        path.append(component);
    });
    return path;
}

std::optional<std::pair<std::size_t, std::size_t>>
TwoSpellingsOfOnePath(std::size_t count, const std::function<std::string_view(std::size_t)>& nameAt)
{
    // Sorted by the hash of the path each spells, so that equal paths lie
    // side by side; equal hashes are then compared as paths.
    std::vector<std::pair<std::uint64_t, std::size_t>> hashes(count);
    for (std::size_t i = 0; i < count; ++i)
        hashes[i] = {SpelledHash(nameAt(i)), i};
    std::sort(hashes.begin(), hashes.end());
    // Pairs are found in hash order, so the pair reported need not be the earliest by index; its
    // smaller index comes first.
    for (std::size_t i = 1; i < hashes.size(); ++i)
    {
        if (hashes[i].first != hashes[i - 1].first)
            continue;
        // Every name of this hash before this one, in case of a collision.
        for (std::size_t j = i; j-- > 0 && hashes[j].first == hashes[i].first;)
            if (SpelledPath(nameAt(hashes[j].second)) == SpelledPath(nameAt(hashes[i].second)))
                return std::make_pair(std::min(hashes[j].second, hashes[i].second),
                                      std::max(hashes[j].second, hashes[i].second));
    }
    return std::nullopt;
}

std::uint64_t FolderDataSkipped(std::uint16_t method)
{
    return method == Deflated ? 2 : 0;
}

bool FolderCarriesData(std::uint16_t method, std::uint64_t compressedSize)
{
    // A deflated folder of 2 compressed bytes or a stored folder of 0 carries none; a stored
    // folder of 5 does.
    return compressedSize != FolderDataSkipped(method);
}

} // namespace Tolmera::UpdateManager
