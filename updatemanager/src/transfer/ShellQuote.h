#pragma once

#include <string>

namespace Tolmera::UpdateManager
{

/// The text enclosed in double quotes, with a backslash before every double
/// quote, backslash, dollar sign and backtick inside it: a POSIX shell hands
/// it to the program as one unchanged argument.
std::string ShellQuote(const std::string& text);

/// The text unchanged when it holds only characters that a shell takes
/// literally (letters, digits, "/", ".", "_", "-", "+", ",", ":", "@", "%"),
/// otherwise ShellQuote(text). Used for tool paths, which stay as written
/// when they are plain.
std::string ShellWord(const std::string& text);

/// The path as a filesystem path is written to a stream: in double quotes,
/// with "&" before every double quote and "&" inside. For log messages only.
std::string StreamQuoted(const std::string& path);

} // namespace Tolmera::UpdateManager
