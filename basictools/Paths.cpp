/*
 * Pure string helpers for POSIX-style paths, plus lookups of well-known folders, of the running
 * executable and of the image holding this code. The splitting helpers treat only "/" as a
 * separator, except RemoveTrailingSeparators, which also trims "\"; GetParentFolder trims first
 * and then splits, while GetFileName and RemoveExtension take the text as given. GetExecutablePath
 * asks the kernel and GetDyLibFullPath the dynamic loader, each returning "" when no answer comes.
 */
#include "basictools/Paths.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <iostream>
#include <unistd.h>

namespace Tolmera
{

std::string GetPathSeparator()
{
    return "/";
}

std::string RemoveTrailingSeparators(const std::string& path)
{
    const std::size_t last = path.find_last_not_of("/\\");
    // find_last_not_of gives npos for an empty path or one made only of separators, so "///" gives
    // "" rather than "/".
    return last == std::string::npos ? std::string() : path.substr(0, last + 1);
}

std::string GetParentFolder(const std::string& path)
{
    const std::string trimmed = RemoveTrailingSeparators(path);
    const std::size_t slash = trimmed.rfind('/');
    // Example: "a/b/" trims to "a/b" and gives "a"; "/" trims to "" and also gives "".
    return slash == std::string::npos ? std::string() : trimmed.substr(0, slash);
}

std::string GetFileName(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string RemoveExtension(const std::string& path)
{
    const std::size_t dot = path.rfind('.');
    const std::size_t slash = path.rfind('/');
    // A dot counts only after the last "/": "dir.v/file" is returned whole, while "/x/.profile"
    // gives "/x/".
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        return path.substr(0, dot);
    return path;
}

std::string FileNameExtension(const std::string& name)
{
    if (name == "." || name == "..")
        return std::string();
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

std::string PathExtension(const std::string& path)
{
    return FileNameExtension(GetFileName(path));
}

bool HoldsControlByte(const std::string& text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        // The cast keeps bytes of 0x80 and above, negative in a signed char, from passing as
        // control bytes.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

bool NamesAFile(const std::string& path)
{
    const std::string name = GetFileName(path);
    return !name.empty() && name != "." && name != ".." && !HoldsControlByte(path);
}

std::string InQuotes(const std::string& path)
{
    return "\"" + path + "\"";
}

std::string StripEnclosingQuotes(const std::string& path)
{
    std::string stripped = path;
    if (!stripped.empty() && stripped.front() == '"')
        stripped.erase(0, 1);
    if (!stripped.empty() && stripped.back() == '"')
        stripped.pop_back();
    return stripped;
}

bool GetSpecialFolder(unsigned kind, std::string& out)
{
    static const char* const Folders[] = {"/Library/", "", "", "~/Desktop/", "~/Downloads/", "~/", "/"};
    // Kinds 1 and 2 map to "" and still return true; with HOME unset the "~" stays in place.
    if (kind > 6)
        return false;
    out = Folders[kind];
    if (!out.empty() && out[0] == '~')
    {
        if (const char* home = std::getenv("HOME"))
            out = std::string(home) + out.substr(1);
    }
    return true;
}

std::string GetExecutablePath()
{
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    // readlink adds no terminator, so the string is built from the returned length.
    return n <= 0 ? std::string() : std::string(path, static_cast<std::size_t>(n));
}

std::string GetDyLibFullPath()
{
    Dl_info info{};
    // Looking up this function's own address makes the loader name the image this code came from,
    // be it a library or the program.
    if (dladdr(reinterpret_cast<const void*>(&GetDyLibFullPath), &info) == 0 || !info.dli_fname)
    {
        std::cerr << "dladdr failed\n";
        return std::string();
    }
    std::string path = info.dli_fname;
    // A relative name is resolved against the current folder; when realpath fails it is kept as
    // the loader gave it.
    if (path.empty() || path[0] != '/')
    {
        char resolved[PATH_MAX];
        if (realpath(path.c_str(), resolved))
            path = resolved;
    }
    if (path.size() >= 3)
    {
        // Left-to-right, resuming just behind the "/" put in: of /a/././b only
        // the first occurrence is replaced.
        std::size_t pos = 0;
        while ((pos = path.find("/./", pos)) != std::string::npos)
        {
            path.replace(pos, 3, "/");
            pos += 1;
        }
    }
    return path;
}

} // namespace Tolmera
