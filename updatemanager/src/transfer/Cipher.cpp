/*
 * Deciphers at run time through the same Transform that enciphers, either into the caller's buffer
 * or into a new string.
 */
#include "updatemanager/src/transfer/Cipher.h"

namespace Tolmera
{

void DecipherBuffer(const unsigned char* in, std::size_t length, const char* key, char* out)
{
    Transform(in, length, key, reinterpret_cast<unsigned char*>(out));
}

std::string DecipherString(const unsigned char* in, std::size_t length, const char* key)
{
    // The string is sized first so that Transform writes straight into its storage.
    std::string text(length, '\0');
    DecipherBuffer(in, length, key, text.data());
    return text;
}

} // namespace Tolmera
