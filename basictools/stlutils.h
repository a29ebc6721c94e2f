#pragma once

#include <iterator>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace stlutils
{

/// Appends the tokens of `text` to `out` (never clears it).
///
/// wholeDelimiter false: `delimiters` is a set of characters; tokens are the
/// maximal runs of other characters, none empty.
/// wholeDelimiter true: `delimiters` is one separator text (not empty); a
/// leading separator is skipped, empty tokens count, "" gives one empty token.
void split(const std::string& text, std::vector<std::string>& out, const std::string& delimiters, bool wholeDelimiter);

/// Joins a range of strings with `separator`. Throws std::invalid_argument
/// when `last` lies before `first`.
template <typename Iterator>
std::string join(Iterator first, Iterator last, const std::string& separator)
{
    if (first == last)
        return std::string();
    using Category = typename std::iterator_traits<Iterator>::iterator_category;
    if constexpr (std::is_base_of_v<std::random_access_iterator_tag, Category>)
    {
        if (last < first)
            throw std::invalid_argument("stlutils::join : end must be reachable from begin");
    }
    std::size_t room = 0;
    for (Iterator it = first; it != last; ++it)
        room += it->size() + 1;
    std::string result;
    result.reserve(room);
    result += *first;
    for (Iterator it = std::next(first); it != last; ++it)
    {
        result += separator;
        result += *it;
    }
    return result;
}

} // namespace stlutils
