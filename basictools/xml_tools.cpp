#include "basictools/xml_tools.h"

#include "basictools/CException.h"

#include <fstream>

namespace Tolmera
{

namespace
{
// The excerpt runs from the error position to the first line feed or NUL
// (not taken), ">" or last character (taken), or 100 characters.
std::string Excerpt(const std::string& buffer, const char* where)
{
    std::string excerpt;
    if (!where || where < buffer.data())
        return excerpt;
    std::size_t pos = static_cast<std::size_t>(where - buffer.data());
    for (; pos < buffer.size() && excerpt.size() < 100; ++pos)
    {
        const char c = buffer[pos];
        if (c == '\n' || c == '\0')
            break;
        excerpt += c;
        if (c == '>' || pos + 1 == buffer.size())
            break;
    }
    return excerpt;
}
} // namespace

bool LoadXmlFile(const std::string& path, rapidxml::xml_document<>& document, std::string& buffer, bool fullParse)
{
    std::ifstream file(path);
    if (!file.is_open())
        return false;
    std::string line;
    while (std::getline(file, line))
        buffer += line;
    file.close();
    if (buffer.empty())
        return false;

    try
    {
        // rapidxml writes into the text and needs it NUL-terminated; std::string
        // guarantees the terminator behind data().
        if (fullParse)
            document.parse<rapidxml::parse_full>(&buffer[0]);
        else
            document.parse<rapidxml::parse_default>(&buffer[0]);
    }
    catch (const rapidxml::parse_error& e)
    {
        const std::string message = std::string("Failed to parse file: ") + path + "\nwith message: \"" + e.what() +
                                    "\"\nat location: " + Excerpt(buffer, e.where<char>());
        throw CException(message, "basictools/xml_tools", 158);
    }
    return true;
}

} // namespace Tolmera
