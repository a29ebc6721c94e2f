#pragma once

#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>

#include <string>

namespace TestSupport
{

/// MD5 of a text, lowercase hexadecimal: the form of a description's
/// "checksum".
inline std::string Md5(const std::string& data)
{
    Poco::MD5Engine engine;
    engine.update(data);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

} // namespace TestSupport
