/*
 * Tests the split and join helpers. split appends tokens to the caller's vector. Without whole,
 * any single delimiter character splits and empty tokens are dropped. With whole, the delimiter
 * string matches as one unit, empty pieces between and after delimiters are kept, and a leading
 * delimiter adds nothing. join concatenates an iterator range with a separator and rejects a
 * reversed range.
 */
#include "basictools/stlutils.h"

#include <gtest/gtest.h>

#include <list>

namespace
{

struct SplitCase
{
    std::string text;
    std::string delimiters;
    // Selects matching the delimiters as one string and keeping empty pieces.
    bool whole;
    std::vector<std::string> expected;
};

TEST(StlUtils, SplitTable)
{
    // Note the whole rows: "" gives one empty token, while "::a" gives only "a".
    const std::vector<SplitCase> cases = {
        {";a;;b;", ";", false, {"a", "b"}},
        {";a;;b;", ";", true, {"a", "", "b", ""}},
        {"", ";", false, {}},
        {";;;", ";", false, {}},
        {"", ";", true, {""}},
        {"abc", "", false, {"abc"}},
        {"a, b;c", ", ;", false, {"a", "b", "c"}},
        {"a::b::", "::", true, {"a", "b", ""}},
        {"::a", "::", true, {"a"}},
        {"1.2.3", ".", false, {"1", "2", "3"}},
    };
    for (const auto& c : cases)
    {
        std::vector<std::string> out;
        stlutils::split(c.text, out, c.delimiters, c.whole);
        EXPECT_EQ(out, c.expected) << "'" << c.text << "' by '" << c.delimiters << "' whole=" << c.whole;
    }
}

TEST(StlUtils, SplitAppends)
{
    std::vector<std::string> out = {"kept"};
    // split never clears out; new tokens land after existing entries.
    stlutils::split("x;y", out, ";", false);
    EXPECT_EQ(out, (std::vector<std::string>{"kept", "x", "y"}));
}

TEST(StlUtils, Join)
{
    const std::vector<std::string> v = {"a", "b", "c"};
    EXPECT_EQ(stlutils::join(v.begin(), v.end(), ";"), "a;b;c");
    // An empty range gives an empty string, and a single element gets no separator.
    EXPECT_EQ(stlutils::join(v.begin(), v.begin(), ";"), "");
    EXPECT_EQ(stlutils::join(v.begin(), v.begin() + 1, ";"), "a");
    const std::list<std::string> l = {"x", "y"};
    EXPECT_EQ(stlutils::join(l.begin(), l.end(), ", "), "x, y");
}

TEST(StlUtils, JoinReversedRangeThrows)
{
    const std::vector<std::string> v = {"a", "b", "c"};
    try
    {
        // A range whose end comes before its begin is reported by exception.
        stlutils::join(v.end(), v.begin(), ";");
        FAIL() << "no exception";
    }
    catch (const std::invalid_argument& e)
    {
        EXPECT_STREQ(e.what(), "stlutils::join : end must be reachable from begin");
    }
}

} // namespace
