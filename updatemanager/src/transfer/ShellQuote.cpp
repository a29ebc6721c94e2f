/*
 * Quotes text for a shell command line, where ShellWord leaves a plain word bare and passes any
 * other to ShellQuote, and separately for log messages.
 */
#include "updatemanager/src/transfer/ShellQuote.h"

#include <cctype>

namespace Tolmera::UpdateManager
{

std::string ShellQuote(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text)
    {
        // Inside double quotes a POSIX shell still treats these four specially, so each gets a
        // backslash: a$b becomes "a\$b".
        if (c == '"' || c == '\\' || c == '$' || c == '`')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string ShellWord(const std::string& text)
{
    // An empty word would vanish from a command line; quoted, it stays one empty argument.
    if (text.empty())
        return ShellQuote(text);
    for (const char c : text)
    {
        const unsigned char u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && std::string("/._-+,:@%").find(c) == std::string::npos)
            return ShellQuote(text);
    }
    return text;
}

std::string StreamQuoted(const std::string& path)
{
    std::string out = "\"";
    for (const char c : path)
    {
        if (c == '"' || c == '&')
            out += '&';
        out += c;
    }
    out += '"';
    return out;
}

} // namespace Tolmera::UpdateManager
