/*
 * Splits text into pieces appended to out, which is not cleared first. With wholeDelimiter false,
 * delimiters is a set of characters and empty pieces are skipped; with it true, delimiters is one
 * whole string, empty pieces are kept, and a single leading delimiter is skipped.
 */
#include "basictools/stlutils.h"

namespace stlutils
{

void split(const std::string& text, std::vector<std::string>& out, const std::string& delimiters, bool wholeDelimiter)
{
    if (!wholeDelimiter)
    {
        std::size_t pos = 0;
        while (pos < text.size())
        {
            const std::size_t begin = text.find_first_not_of(delimiters, pos);
            if (begin == std::string::npos)
                break;
            std::size_t end = text.find_first_of(delimiters, begin);
            if (end == std::string::npos)
                end = text.size();
            out.push_back(text.substr(begin, end - begin));
            pos = end;
        }
        return;
    }

    if (delimiters.empty())
        throw std::invalid_argument("stlutils::split : separator must not be empty");
    std::size_t pos = 0;
    if (text.compare(0, delimiters.size(), delimiters) == 0)
        pos = delimiters.size();
    // Example: "a,,b," with "," gives "a", "", "b", "".
    for (;;)
    {
        const std::size_t next = text.find(delimiters, pos);
        if (next == std::string::npos)
        {
            out.push_back(text.substr(pos));
            return;
        }
        out.push_back(text.substr(pos, next - pos));
        pos = next + delimiters.size();
    }
}

} // namespace stlutils
