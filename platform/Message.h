#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace Tolmera::Platform
{

/// A dictionary message of the message connection layer: keys map to string
/// or data values (both held as bytes; the kind travels with the value).
class Message
{
public:
    enum class Kind : std::uint8_t
    {
        String = 's',
        Data = 'd'
    };

    void SetString(const std::string& key, const std::string& value);
    void SetData(const std::string& key, const std::string& bytes);

    /// True and the value when the key holds a value of that kind.
    bool GetString(const std::string& key, std::string& value) const;
    bool GetData(const std::string& key, std::string& bytes) const;

    bool Empty() const { return _values.empty(); }

    /// Appends the entries' wire form to `out`.
    void Encode(std::string& out) const;

    /// Reads entries from `bytes` starting at `pos`; false on malformed input.
    bool Decode(const std::string& bytes, std::size_t& pos);

private:
    bool Find(const std::string& key, Kind kind, std::string& value) const;

    std::map<std::string, std::pair<Kind, std::string>> _values;
};

/// One frame on a service socket:
///   u32 length of the rest | u8 kind | u64 id | u64 reply-to | entries
/// in host byte order (both ends are on the same machine).
struct Frame
{
    enum class Kind : std::uint8_t
    {
        Message = 1,            ///< a request, a reply (replyTo != 0) or a notice
        TerminationImminent = 2 ///< the service is about to exit
    };

    Kind kind = Kind::Message;
    std::uint64_t id = 0;
    std::uint64_t replyTo = 0;
    Message message;

    /// Largest frame (the length field's value) accepted from a peer; a
    /// length above it ends the connection before any of the frame is kept.
    static constexpr std::uint32_t MaxSize = 64u * 1024u;

    std::string Encode() const;

    /// Takes one complete frame off the front of `buffer`. Returns 1 when a
    /// frame was taken, 0 when more bytes are needed, -1 on malformed input.
    static int Extract(std::string& buffer, Frame& frame);
};

} // namespace Tolmera::Platform
