#include "basictools/JsonReader.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <fstream>
#include <iterator>
#include <sstream>

namespace Tolmera
{

namespace pt = boost::property_tree;

bool JsonNestingWithin(const std::string& text, std::size_t limit)
{
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text)
    {
        if (inString)
        {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c)
        {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (++depth > limit)
                return false;
            break;
        case ']':
        case '}':
            if (depth > 0)
                --depth;
            break;
        default:
            break;
        }
    }
    return true;
}

void ReadJsonText(const std::string& text, pt::ptree& tree, const std::string& name)
{
    if (!JsonNestingWithin(text))
        throw pt::json_parser::json_parser_error("nested deeper than " + std::to_string(MaxJsonNesting) + " levels",
                                                 name, 0);
    std::istringstream in(text);
    pt::ptree parsed;
    try
    {
        pt::read_json(in, parsed);
    }
    catch (const pt::json_parser::json_parser_error& e)
    {
        if (name.empty())
            throw;
        // read_json(path) names the file in its errors; keep that.
        throw pt::json_parser::json_parser_error(e.message(), name, e.line());
    }
    tree.swap(parsed);
}

void ReadJson(std::istream& in, pt::ptree& tree)
{
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ReadJsonText(text, tree);
}

void ReadJsonFile(const std::string& path, pt::ptree& tree)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw pt::json_parser::json_parser_error("cannot open file", path, 0);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ReadJsonText(text, tree, path);
}

} // namespace Tolmera
