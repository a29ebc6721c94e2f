// The reader against property_tree's own: the same tree for what both
// accept, the same error (message and line) for what they refuse.
#include "basictools/JsonReader.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>

namespace pt = boost::property_tree;

namespace
{

/// What a reader made of a text: the tree, or the error it refused it with.
struct Reading
{
    // The tree a reader built, cleared on a refusal so partial results never enter the comparison.
    pt::ptree tree;
    std::string error; // "" when read
    // The line the error reports; 0 when the text was read.
    unsigned long line = 0;
};

// Hands a fresh tree to `read` and records either the result or the refusal; exceptions other than
// json_parser_error pass through and fail the test.
template <typename Read>
Reading ReadWith(Read read)
{
    Reading reading;
    try
    {
        read(reading.tree);
    }
    catch (const pt::json_parser::json_parser_error& e)
    {
        reading.tree.clear();
        reading.error = e.message();
        reading.line = e.line();
    }
    return reading;
}

// One table row: case name, JSON text, and the message property_tree gives for it.
struct ParseCase
{
    const char* name;
    std::string text;
    const char* error; // property_tree's message; "" when it reads the text
};

// Prints a case by its name alone, so gtest's output never holds whole texts.
void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << c.name;
}

class JsonTreeParser : public ::testing::TestWithParam<ParseCase>
{};

// Each row first confirms property_tree's verdict against the table, then demands the same from
// both of Tolmera's entry points.
TEST_P(JsonTreeParser, ReadsAndRefusesAsPropertyTreeDoes)
{
    const ParseCase& c = GetParam();
    // The expectation comes from property_tree's read_json reading the text through a stream.
    const Reading expected = ReadWith([&](pt::ptree& tree) {
        std::istringstream in(c.text);
        pt::read_json(in, tree);
    });
    // The table's own claim, so that a case tests the path it names.
    ASSERT_EQ(expected.error, c.error);

    // Tolmera's reader runs two ways, on the text directly and through a stream, each into its own
    // fresh tree.
    const Reading fromText = ReadWith([&](pt::ptree& tree) { Tolmera::ReadJsonText(c.text, tree); });
    const Reading fromStream = ReadWith([&](pt::ptree& tree) {
        std::istringstream in(c.text);
        Tolmera::ReadJson(in, tree);
    });
    // Both must equal the reference in message, line and tree; a refused text leaves an empty tree
    // on every side, so only the message and line tell refusals apart.
    for (const Reading* reading : {&fromText, &fromStream})
    {
        EXPECT_EQ(reading->error, expected.error);
        EXPECT_EQ(reading->line, expected.line);
        EXPECT_TRUE(reading->tree == expected.tree);
    }
}

// The rows run from accepted texts (bare values, a repeated key, escapes and surrogate pairs, a
// byte-order mark, CRLF line ends) to refusals of each kind of error, several cut off at the end
// of the text; leading newlines in some rows make the reported line differ from 1, which the line
// check must match.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonTreeParser,
    ::testing::Values(
        ParseCase{"scalars", " [ true , false,null, \"s\" ,0,-0, 12, -3.25, 1e5, 2E-3, 4.5e+10 ]\n", ""},
        ParseCase{"bareScalar", "  \"just a string\"  ", ""}, ParseCase{"bareNumber", "-12.5e3", ""},
        ParseCase{"objects", "{\"a\":{\"b\":[1,{\"c\":\"d\"}],\"e\":{}},\"\":[],\"a\":\"again\"}", ""},
        ParseCase{"escapes", "[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\", \"\\u0041\\u00e9\\u20AC\\ud83d\\ude00\"]", ""},
        ParseCase{"utf8", "{\"cl\xC3\xA9\":\"\xE2\x82\xAC \xF0\x9F\x98\x80\"}", ""},
        ParseCase{"overlongAndSurrogateBytesPass", "[\"\xC0\x80\", \"\xED\xA0\x80\"]", ""},
        ParseCase{"byteOrderMark", "\xEF\xBB\xBF{\"a\":1}", ""},
        ParseCase{"crlfLines", "{\r\n\t\"a\" :\r\n [ 1 ]\r\n}\r\n", ""}, ParseCase{"empty", "", "expected value"},
        ParseCase{"onlySpace", " \n\n ", "expected value"},
        ParseCase{"byteOrderMarkOnly", "\xEF\xBB", "expected value"}, ParseCase{"byteOrderMarkLike", "\xEFxy[1]", ""},
        ParseCase{"garbage", "{}\n\n x", "garbage after data"}, ParseCase{"twoValues", "[] []", "garbage after data"},
        ParseCase{"badWord", "[tru]", "expected 'true'"}, ParseCase{"badFalse", "\n[fals", "expected 'false'"},
        ParseCase{"badNull", "[nul l]", "expected 'null'"}, ParseCase{"capitalWord", "[True]", "expected value"},
        ParseCase{"minusAlone", "[-]", "expected digits after -"},
        ParseCase{"minusLetter", "[-a]", "expected digits after -"},
        ParseCase{"leadingZero", "[01]", "expected ']' or ','"}, ParseCase{"plusSign", "[+1]", "expected value"},
        ParseCase{"dotWithoutDigits", "[1.]", "need at least one digit after '.'"},
        ParseCase{"leadingDot", "[.5]", "expected value"},
        ParseCase{"exponentWithoutDigits", "[1e+]", "need at least one digit in exponent"},
        ParseCase{"cutNumber", "1.5e", "need at least one digit in exponent"},
        ParseCase{"unterminatedString", "{\n\"a\":\"abc", "unterminated string"},
        ParseCase{"rawLineFeedInString", "[\n\"a\nb\"]", "invalid code sequence"},
        ParseCase{"controlByteInString", "[\"\x01\"]", "invalid code sequence"},
        ParseCase{"strayTrailingByte", "[\"\x80\"]", "invalid code sequence"},
        ParseCase{"fiveByteLead", "[\"\xF8\x80\x80\x80\x80\"]", "invalid code sequence"},
        ParseCase{"cutSequence", "[\"\xE2\x82\"]", "invalid code sequence"},
        ParseCase{"sequenceAtTheEnd", "[\"\xC3", "invalid code sequence"},
        ParseCase{"badEscape", "[\"\\x\"]", "invalid escape sequence"},
        ParseCase{"escapeAtTheEnd", "[\"\\", "invalid escape sequence"},
        ParseCase{"badHex", "[\"\\u12G4\"]", "invalid escape sequence"},
        ParseCase{"cutHex", "[\"\\u12", "invalid escape sequence"},
        ParseCase{"strayLowSurrogate", "[\"\\udc00\"]", "invalid codepoint, stray low surrogate"},
        ParseCase{"strayHighSurrogate", "[\"\\ud800x\"]", "invalid codepoint, stray high surrogate"},
        ParseCase{"highSurrogateThenEscape", "[\"\\ud800\\n\"]", "expected codepoint reference after high surrogate"},
        ParseCase{"twoHighSurrogates", "[\"\\ud800\\ud800\"]", "expected low surrogate after high surrogate"},
        ParseCase{"missingComma", "[1\n2]", "expected ']' or ','"},
        ParseCase{"trailingComma", "[1,]", "expected value"}, ParseCase{"cutArray", "[1,\n", "expected value"},
        ParseCase{"keyNotString", "{\n1:2}", "expected key string"},
        ParseCase{"trailingCommaInObject", "{\"a\":1,}", "expected key string"},
        ParseCase{"missingColon", "{\"a\" 1}", "expected ':'"}, ParseCase{"missingValue", "{\"a\":}", "expected value"},
        ParseCase{"missingBrace", "{\"a\":1\n\n]", "expected '}' or ','"},
        ParseCase{"cutObject", "{\"a\":1", "expected '}' or ','"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
