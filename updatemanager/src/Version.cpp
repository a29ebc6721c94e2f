/*
 * Turns a dotted version text into one 64-bit number. The text is split at every dot, and
 * ConvertPart checks each of the first four parts and converts it to 0..65535. Each part fills its
 * own 16-bit field, first part highest, so comparing two results compares the versions part by
 * part.
 */
#include "updatemanager/src/Version.h"

#include <vector>

namespace Tolmera::UpdateManager
{

namespace
{
bool ConvertPart(const std::string& part, std::uint64_t& value)
{
    std::size_t pos = 0;
    bool negative = false;
    if (pos < part.size() && (part[pos] == '+' || part[pos] == '-'))
    {
        negative = part[pos] == '-';
        ++pos;
    }
    // A lone sign or an empty part, such as the one between the dots of "1..2", is rejected, and
    // that makes the whole version 0.
    if (pos == part.size())
        return false;
    std::uint32_t magnitude = 0;
    for (; pos < part.size(); ++pos)
    {
        const char c = part[pos];
        if (c < '0' || c > '9')
            return false;
        // The check after every digit keeps magnitude at most 65535 * 10 + 9, so the 32-bit sum
        // never wraps.
        magnitude = magnitude * 10 + static_cast<std::uint32_t>(c - '0');
        if (magnitude > 65535)
            return false;
    }
    value = negative ? (65536u - magnitude) % 65536u : magnitude;
    return true;
}
} // namespace

std::uint64_t ParseVersion(const std::string& text)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;)
    {
        const std::size_t dot = text.find('.', start);
        if (dot == std::string::npos)
        {
            parts.push_back(text.substr(start));
            break;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
    if (parts.size() < 2)
        return 0;

    std::uint64_t result = 0;
    for (std::size_t i = 0; i < 4; ++i)
    {
        std::uint64_t value = 0;
        if (i < parts.size() && !ConvertPart(parts[i], value))
            return 0;
        // The shifts are 48, 32, 16 and 0. So "1.2" gives (1 << 48) | (2 << 32), absent parts add
        // 0, and parts past the fourth are never read.
        result |= value << (48 - 16 * i);
    }
    return result;
}

} // namespace Tolmera::UpdateManager
