/*
 * Serializes dictionary messages and length-prefixed frames in native byte order: Put and Get copy
 * raw integers, a byte string is a u32 length followed by its bytes, and Frame::Extract cuts one
 * complete frame from a stream buffer, checking the length against MaxSize before waiting for the
 * body.
 */
#include "platform/Message.h"

#include <cstring>

namespace Tolmera::Platform
{

namespace
{

template <typename T>
void Put(std::string& out, T value)
{
    char raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    out.append(raw, sizeof(T));
}

template <typename T>
bool Get(const std::string& in, std::size_t& pos, T& value)
{
    // Written as a subtraction so a large size cannot overflow; pos never passes in.size(), so the
    // difference never wraps.
    if (in.size() - pos < sizeof(T))
        return false;
    std::memcpy(&value, in.data() + pos, sizeof(T));
    pos += sizeof(T);
    return true;
}

bool GetBytes(const std::string& in, std::size_t& pos, std::string& value)
{
    std::uint32_t n = 0;
    if (!Get(in, pos, n) || in.size() - pos < n)
        return false;
    value.assign(in, pos, n);
    pos += n;
    return true;
}

void PutBytes(std::string& out, const std::string& value)
{
    Put(out, static_cast<std::uint32_t>(value.size()));
    out += value;
}

} // namespace

void Message::SetString(const std::string& key, const std::string& value)
{
    // Setting an existing key replaces both its value and its kind.
    _values[key] = {Kind::String, value};
}

void Message::SetData(const std::string& key, const std::string& bytes)
{
    _values[key] = {Kind::Data, bytes};
}

bool Message::Find(const std::string& key, Kind kind, std::string& value) const
{
    auto it = _values.find(key);
    // A key holding the other kind reads as absent.
    if (it == _values.end() || it->second.first != kind)
        return false;
    value = it->second.second;
    return true;
}

bool Message::GetString(const std::string& key, std::string& value) const
{
    return Find(key, Kind::String, value);
}

bool Message::GetData(const std::string& key, std::string& bytes) const
{
    return Find(key, Kind::Data, bytes);
}

void Message::Encode(std::string& out) const
{
    Put(out, static_cast<std::uint32_t>(_values.size()));
    // std::map iterates keys in order, so equal messages encode to equal bytes. Example: one
    // string entry "a" to "b" gives count 1, kind 's', length 1, "a", length 1, "b", which is 15
    // bytes.
    for (const auto& [key, value] : _values)
    {
        Put(out, static_cast<std::uint8_t>(value.first));
        PutBytes(out, key);
        PutBytes(out, value.second);
    }
}

bool Message::Decode(const std::string& bytes, std::size_t& pos)
{
    _values.clear();
    std::uint32_t count = 0;
    if (!Get(bytes, pos, count))
        return false;
    for (std::uint32_t i = 0; i < count; ++i)
    {
        std::uint8_t kind = 0;
        std::string key, value;
        if (!Get(bytes, pos, kind) || !GetBytes(bytes, pos, key) || !GetBytes(bytes, pos, value))
            return false;
        if (kind != static_cast<std::uint8_t>(Kind::String) && kind != static_cast<std::uint8_t>(Kind::Data))
            return false;
        // A duplicate key on the wire keeps the last value.
        _values[key] = {static_cast<Kind>(kind), value};
    }
    return true;
}

std::string Frame::Encode() const
{
    std::string body;
    Put(body, static_cast<std::uint8_t>(kind));
    Put(body, id);
    Put(body, replyTo);
    message.Encode(body);
    std::string out;
    Put(out, static_cast<std::uint32_t>(body.size()));
    out += body;
    return out;
}

int Frame::Extract(std::string& buffer, Frame& frame)
{
    std::size_t pos = 0;
    std::uint32_t length = 0;
    if (!Get(buffer, pos, length))
        return 0;
    // An oversized frame is rejected as soon as its four length bytes are present, without waiting
    // for the body.
    if (length > MaxSize)
        return -1;
    if (buffer.size() - pos < length)
        return 0;
    const std::string body = buffer.substr(pos, length);
    // The frame leaves the buffer before it is parsed, so a malformed body is consumed as well;
    // the connection drops on -1 regardless.
    buffer.erase(0, pos + length);

    std::size_t p = 0;
    std::uint8_t kind = 0;
    if (!Get(body, p, kind) || !Get(body, p, frame.id) || !Get(body, p, frame.replyTo))
        return -1;
    if (kind != static_cast<std::uint8_t>(Kind::Message) &&
        kind != static_cast<std::uint8_t>(Kind::TerminationImminent))
        return -1;
    frame.kind = static_cast<Kind>(kind);
    // Bytes left over after the entries make the frame malformed.
    if (!frame.message.Decode(body, p) || p != body.size())
        return -1;
    return 1;
}

} // namespace Tolmera::Platform
