#include "basictools/JsonReader.h"

#include "tests/support/Json.h"
#include "tests/support/TempDir.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <ostream>
#include <sstream>

namespace pt = boost::property_tree;

namespace
{

std::string Nested(std::size_t depth, char open = '[', char close = ']')
{
    return std::string(depth, open) + std::string(depth, close);
}

/// An array holding `count - 1` copies of `value`: `count` values with the
/// array itself.
std::string Values(std::size_t count, const std::string& value = "0")
{
    std::string text = "[";
    text.reserve(count * (value.size() + 1) + 1);
    for (std::size_t i = 1; i < count; ++i)
        text.append(i > 1 ? "," : "").append(value);
    return text + "]";
}

/// An object with `members` members "k0":0, "k1":0...: one value more than
/// it has members.
std::string Members(std::size_t members)
{
    std::string text = "{";
    for (std::size_t i = 0; i < members; ++i)
        text.append(i ? "," : "").append("\"k" + std::to_string(i) + "\":0");
    return text + "}";
}

/// The message of the error reading `text` gives, or "" when it is read.
std::string ReadError(const std::string& text)
{
    pt::ptree tree;
    try
    {
        Tolmera::ReadJsonText(text, tree);
    }
    catch (const pt::json_parser::json_parser_error& e)
    {
        return e.message();
    }
    return "";
}

} // namespace

TEST(JsonReaderTest, NestingLimitCountsOnlyStructureOutsideStrings)
{
    struct Case
    {
        std::string text;
        bool within;
    };
    const Case cases[] = {
        {"", true},
        {"{}", true},
        {Nested(64), true},
        {Nested(65), false},
        {Nested(64, '{', '}'), true},
        {"{\"a\":" + Nested(63) + "}", true},
        {"{\"a\":" + Nested(64) + "}", false},
        {"[\"" + std::string(200, '[') + "\"]", true},     // brackets inside a string
        {"[\"\\\"" + std::string(200, '[') + "\"]", true}, // after an escaped quote
        {"[\"\\\\\"" + Nested(64) + "]", false},           // an escaped backslash ends no string
        {std::string(100000, '['), false},                 // unclosed, as a hostile server sends it
    };
    for (const auto& c : cases)
        EXPECT_EQ(Tolmera::JsonNestingWithin(c.text), c.within) << c.text.substr(0, 80);
}

TEST(JsonReaderTest, DeepTextIsRefusedBeforeParsingAndTheTreeIsKept)
{
    pt::ptree tree;
    tree.put("kept", "yes");
    std::istringstream deep(std::string(200000, '['));
    EXPECT_THROW(Tolmera::ReadJson(deep, tree), pt::json_parser::json_parser_error);
    EXPECT_EQ(tree.get<std::string>("kept"), "yes");

    std::istringstream ok("{\"a\":{\"b\":\"c\"}}");
    Tolmera::ReadJson(ok, tree);
    EXPECT_EQ(tree.get<std::string>("a.b"), "c");
    EXPECT_FALSE(tree.get_optional<std::string>("kept"));
}

TEST(JsonReaderTest, FileErrorsNameTheFile)
{
    TestSupport::TempDir dir;
    const std::string missing = dir.Path() + "/missing.json";
    pt::ptree tree;
    try
    {
        Tolmera::ReadJsonFile(missing, tree);
        FAIL() << "no error for a missing file";
    }
    catch (const pt::json_parser::json_parser_error& e)
    {
        EXPECT_EQ(e.filename(), missing);
        EXPECT_EQ(e.message(), "cannot open file");
    }

    const std::string bad = dir.Path() + "/bad.json";
    std::ofstream(bad) << "{\n\"a\": }";
    try
    {
        Tolmera::ReadJsonFile(bad, tree);
        FAIL() << "no error for bad JSON";
    }
    catch (const pt::json_parser::json_parser_error& e)
    {
        EXPECT_EQ(e.filename(), bad);
        EXPECT_EQ(e.line(), 2u);
    }

    const std::string deep = dir.Path() + "/deep.json";
    std::ofstream(deep) << Nested(1000);
    EXPECT_THROW(Tolmera::ReadJsonFile(deep, tree), pt::json_parser::json_parser_error);
}

struct ValueCountCase
{
    const char* name;
    std::string text;
    bool accepted;
};

void PrintTo(const ValueCountCase& c, std::ostream* os)
{
    *os << c.name;
}

class JsonValueLimit : public ::testing::TestWithParam<ValueCountCase>
{};

// What is read is what property_tree's own reader makes of the text; what is
// refused leaves the tree as it was. Through a text and through a stream,
// which are read in different ways.
TEST_P(JsonValueLimit, CountsEveryValueButNoKey)
{
    const ValueCountCase& c = GetParam();
    pt::ptree fromText;
    fromText.put("kept", "yes");
    pt::ptree fromStream = fromText;
    std::istringstream in(c.text);
    if (c.accepted)
    {
        ASSERT_NO_THROW(Tolmera::ReadJsonText(c.text, fromText));
        ASSERT_NO_THROW(Tolmera::ReadJson(in, fromStream));
        const pt::ptree expected = TestSupport::Json(c.text);
        EXPECT_TRUE(fromText == expected);
        EXPECT_TRUE(fromStream == expected);
        return;
    }
    EXPECT_EQ(ReadError(c.text), "more than 100000 values");
    EXPECT_THROW(Tolmera::ReadJson(in, fromStream), pt::json_parser::json_parser_error);
    EXPECT_EQ(fromStream.get<std::string>("kept"), "yes");
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonValueLimit,
    ::testing::Values(
        ValueCountCase{"numbers100000", Values(100000), true}, ValueCountCase{"numbers100001", Values(100001), false},
        ValueCountCase{"spacedNumbers100000", Values(100000, " -1.5e+3 "), true},
        ValueCountCase{"strings100000", Values(100000, "\"s\""), true},
        ValueCountCase{"nulls100001", Values(100001, "null"), false},
        ValueCountCase{"emptyObjects100001", Values(100001, "{}"), false},
        ValueCountCase{"emptyArrays100001", Values(100001, "[]"), false},
        // Each string is one value, whatever it holds.
        ValueCountCase{"stringsLikeValues100000", Values(100000, "\"[0,{\\\"k\\\":0}]\\\\\""), true},
        // An object and its members; a key is no value.
        ValueCountCase{"members99999", Members(99999), true}, ValueCountCase{"members100000", Members(100000), false},
        ValueCountCase{"nested64Deep100000", std::string(63, '[') + Values(99937) + std::string(63, ']'), true},
        ValueCountCase{"byteOrderMark100000", "\xEF\xBB\xBF" + Values(100000), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonReaderTest, ManyValuesAreRefusedBeforeTheyAreParsed)
{
    // 16 MB of "0,": eight million values. Parsed, they took 2.3 GiB and
    // seconds; refused, they are counted only up to the limit.
    std::istringstream in(Values(8000000));
    pt::ptree tree;
    const auto start = std::chrono::steady_clock::now();
    try
    {
        Tolmera::ReadJson(in, tree);
        FAIL() << "eight million values were read";
    }
    catch (const pt::json_parser::json_parser_error& e)
    {
        EXPECT_EQ(e.message(), "more than 100000 values");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(tree.empty());
}
