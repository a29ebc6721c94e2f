#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace FuzzSupport
{

/// `content` in the chunked transfer coding, cut into chunks whose sizes
/// come from `shape` (one byte a chunk, 1 to 256 bytes), some with an
/// extension, followed by a trailer: a well-formed body whatever the input.
inline std::string Chunked(const std::string& content, const std::uint8_t* shape, std::size_t shapeSize)
{
    static const char* const Hex = "0123456789abcdef";
    std::string text;
    std::size_t at = 0;
    for (std::size_t i = 0; at < content.size(); ++i)
    {
        const std::uint8_t s = shapeSize > 0 ? shape[i % shapeSize] : 0;
        const std::size_t n = std::min<std::size_t>(content.size() - at, std::size_t{1} + s);
        std::string size;
        for (std::size_t v = n; v > 0; v >>= 4)
            size.insert(size.begin(), Hex[v & 15]);
        text += size + ((s & 1) != 0 ? ";ext=1" : "") + "\r\n" + content.substr(at, n) + "\r\n";
        at += n;
    }
    return text + "0\r\nX-Trailer: t\r\n\r\n";
}

} // namespace FuzzSupport
