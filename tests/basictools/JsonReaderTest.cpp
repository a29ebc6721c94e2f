#include "basictools/JsonReader.h"

#include "tests/support/TempDir.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace pt = boost::property_tree;

namespace
{

std::string Nested(std::size_t depth, char open = '[', char close = ']')
{
    return std::string(depth, open) + std::string(depth, close);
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
