#pragma once

#include <string>

namespace Tolmera
{

/// Well-known folders, the kinds taken by GetSpecialFolder.
struct SpecialFolder
{
    enum
    {
        ProgramData = 0,     ///< "/Library/"
        ProgramFilesX86 = 1, ///< empty on this platform
        ProgramFiles64 = 2,  ///< empty on this platform
        Desktop = 3,         ///< "~/Desktop/"
        Downloads = 4,       ///< "~/Downloads/"
        UserHome = 5,        ///< "~/"
        SystemRoot = 6       ///< "/"
    };
};

/// "/".
std::string GetPathSeparator();

/// The path without its trailing run of "/" and "\" characters.
std::string RemoveTrailingSeparators(const std::string& path);

/// The part before the last "/" after trailing separators are removed;
/// empty when there is no "/" (so the parent of "/a" is empty).
std::string GetParentFolder(const std::string& path);

/// The part after the last "/", or the whole path without one.
std::string GetFileName(const std::string& path);

/// The path without the extension of its last component.
std::string RemoveExtension(const std::string& path);

/// The extension of one file name: from its last "." on, dot included
/// (".dmg" for "Installer.dmg", "." for "a.", ".profile" for ".profile");
/// empty when the name has no dot and for "." and "..". The name is taken
/// whole, a "/" in it is no separator: callers with a path pass
/// GetFileName(path).
std::string FileNameExtension(const std::string& name);

/// The extension of a path's file name: from its last "." on, dot included
/// (".dmg"); empty when the name has no dot or is "." or "..".
std::string PathExtension(const std::string& path);

/// Whether the text holds a control byte (0x00-0x1F or 0x7F). The system
/// ends a path at a NUL, and commands and logs read the other control bytes
/// in ways of their own, so a name taken from outside input that holds one
/// is read differently by us and by the system.
bool HoldsControlByte(const std::string& text);

/// Whether the path's last element can name a file: the text after its last
/// "/" is neither empty nor "." nor "..", and the path holds no control byte
/// (HoldsControlByte). Paths that do not (the download folder itself, its
/// parent, a name the system would read as another) are never examined,
/// written or removed.
bool NamesAFile(const std::string& path);

/// The path without one double quote at its start and then one at its end,
/// each dropped when present ("\"/opt/a b\"" gives "/opt/a b", "\"" gives "").
/// Stored command paths carry the quotes a shell command line would need;
/// the program path itself has none.
std::string StripEnclosingQuotes(const std::string& path);

/// The path between double quotes, as it is: for log lines that must show
/// the real file name (a filesystem path written to a stream puts an "&"
/// before every "&" and double quote inside it).
std::string InQuotes(const std::string& path);

/// Sets `out` to the folder of the given kind, with a leading "~" replaced
/// by $HOME when that is set. False for an unknown kind, `out` untouched.
bool GetSpecialFolder(unsigned kind, std::string& out);

/// Absolute path of the running program's executable as the kernel reports
/// it (the /proc/self/exe link), or "" when that cannot be read. Unlike
/// GetDyLibFullPath this names the program even when asked from a library.
std::string GetExecutablePath();

/// Absolute path of the executable image that contains this code, or ""
/// when the dynamic loader cannot tell ("dladdr failed" on stderr).
std::string GetDyLibFullPath();

} // namespace Tolmera
