/*
 * Checks the limits Tolmera's JSON reader puts on a text before property_tree parses it, at most
 * 64 levels of nesting and 100000 values, and that within them it reads and refuses as
 * property_tree's read_json does. Small builders make texts of a chosen depth, value count or
 * member count, so each case lands just at or just past a limit. Texts are read whole through
 * ReadJsonText and through a stream with ReadJson, and JsonLimitScan is fed the same texts in
 * pieces to show that where a chunk ends never changes the verdict. Refusals are checked to leave
 * the caller's tree as it was.
 */
#include "basictools/JsonReader.h"

#include "tests/support/Json.h"
#include "tests/support/TempDir.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

namespace pt = boost::property_tree;

namespace
{

// Nesting of `depth` levels with nothing inside: Nested(3) is "[[[]]]". With braces the text is no
// valid JSON, so that form only suits the nesting check, not a parse.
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
    // Starting at 1 writes count - 1 values, with a comma before each but the first: Values(3) is
    // "[0,0]", three values counting the array, and Values(1) is "[]".
    for (std::size_t i = 1; i < count; ++i)
        text.append(i > 1 ? "," : "").append(value);
    return text + "]";
}

/// An object with `members` members "k0":0, "k1":0...: one value more than
/// it has members.
std::string Members(std::size_t members)
{
    std::string text = "{";
    // Keys run from k0 to k(members-1): Members(2) is {"k0":0,"k1":0}, three values counting the
    // object, since keys are not counted.
    for (std::size_t i = 0; i < members; ++i)
        text.append(i ? "," : "").append("\"k" + std::to_string(i) + "\":0");
    return text + "}";
}

/// The message of the error reading `text` gives, or "" when it is read.
std::string ReadError(const std::string& text)
{
    // Only a json_parser_error becomes its message; any other exception reaches the test, and the
    // tree is dropped either way.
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
    // The limit is 64 levels: an object around 63 arrays reaches it, around 64 passes it. Brackets
    // count only outside strings, so escapes must be tracked: after an escaped quote the string
    // goes on, after an escaped backslash it ends and the 64 arrays that follow make 65 levels
    // with the outer one. The empty text is within, as only its depth is judged here.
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
    // Only the first 80 bytes go into a failure message, as some texts are 100000 bytes long.
    for (const auto& c : cases)
        EXPECT_EQ(Tolmera::JsonNestingWithin(c.text), c.within) << c.text.substr(0, 80);
}

TEST(JsonReaderTest, DeepTextIsRefusedBeforeParsingAndTheTreeIsKept)
{
    pt::ptree tree;
    // The tree starts with a member so the test can see whether a refusal touches it.
    tree.put("kept", "yes");
    std::istringstream deep(std::string(200000, '['));
    // 200000 open brackets pass the limit long before their end, so the text is refused without
    // being parsed and the member stays.
    EXPECT_THROW(Tolmera::ReadJson(deep, tree), pt::json_parser::json_parser_error);
    EXPECT_EQ(tree.get<std::string>("kept"), "yes");

    std::istringstream ok("{\"a\":{\"b\":\"c\"}}");
    Tolmera::ReadJson(ok, tree);
    EXPECT_EQ(tree.get<std::string>("a.b"), "c");
    // A read that succeeds replaces the whole tree rather than adding to it, so the earlier member
    // is gone.
    EXPECT_FALSE(tree.get_optional<std::string>("kept"));
}

TEST(JsonReaderTest, FileErrorsNameTheFile)
{
    TestSupport::TempDir dir;
    const std::string missing = dir.Path() + "/missing.json";
    pt::ptree tree;
    try
    {
        // A missing file is reported with the same error type as bad JSON, naming the file and
        // carrying the message "cannot open file".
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
    // 1000 levels pass the nesting limit, so a file is held to it as a stream is.
    EXPECT_THROW(Tolmera::ReadJsonFile(deep, tree), pt::json_parser::json_parser_error);
}

// One row of the value-count table: a name for the test name, the text, and whether the text stays
// within 100000 values.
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
    // Both trees start alike with one member, so each path can be checked against the same
    // expectation.
    pt::ptree fromStream = fromText;
    // Made before the branch, so the accepted and the refused path both read the same text through
    // it.
    std::istringstream in(c.text);
    if (c.accepted)
    {
        ASSERT_NO_THROW(Tolmera::ReadJsonText(c.text, fromText));
        ASSERT_NO_THROW(Tolmera::ReadJson(in, fromStream));
        // Equality with the tree made of the text alone also shows the earlier member was
        // replaced, not kept.
        const pt::ptree expected = TestSupport::Json(c.text);
        EXPECT_TRUE(fromText == expected);
        EXPECT_TRUE(fromStream == expected);
        return;
    }
    // The text path is checked for the exact message through ReadError; the stream path for the
    // throw and for the untouched tree.
    EXPECT_EQ(ReadError(c.text), "more than 100000 values");
    EXPECT_THROW(Tolmera::ReadJson(in, fromStream), pt::json_parser::json_parser_error);
    EXPECT_EQ(fromStream.get<std::string>("kept"), "yes");
}

// Counts include the outer array or object: Values(100000) is the array plus 99999 numbers, just
// at the limit, and Members(99999) is the object plus 99999 values with its keys uncounted. In
// nested64Deep100000, 63 outer arrays plus Values(99937) make 100000 values at 64 levels, both
// limits at once. A byte-order mark adds no value.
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
    // A fresh tree, so the refusal can be shown to leave it empty.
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
    // Parsing all the values took seconds, so finishing under five shows they were refused
    // instead.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(tree.empty());
}

// A network answer is scanned chunk by chunk as it arrives: wherever the
// chunks split the text (inside a number, an escape, a key or the
// byte-order mark), the verdict is that of the whole text.
TEST(JsonLimitScanTest, PiecesOfAnySizeGiveTheVerdictOfTheWhole)
{
    struct Case
    {
        const char* name;
        std::string text;
        bool within;
    };
    // Each row holds a text and whether it stays within both limits; one Feed of the whole text
    // gives the reference verdict.
    const Case cases[] = {
        {"numbers100000", Values(100000, "12345"), true},
        {"numbers100001", Values(100001, "-1.5e3"), false},
        {"escapedStrings100000", Values(100000, "\"[0,{\\\"k\\\":0}]\\\\\""), true},
        {"members99999", Members(99999), true},
        {"members100000", Members(100000), false},
        {"byteOrderMark100000", "\xEF\xBB\xBF" + Values(100000), true},
        {"nested64", Nested(64), true},
        {"nested65", Nested(65), false},
        {"bracketsAfterAnEscapedQuote", "[\"\\\"" + std::string(200, '[') + "\"]", true},
        {"bracketsAfterAnEscapedBackslash", "[\"\\\\\"" + Nested(64) + "]", false},
    };
    for (const auto& c : cases)
    {
        // A fresh scanner per text and per piece size, as a scanner keeps the state of all it has
        // been fed.
        Tolmera::JsonLimitScan whole;
        EXPECT_EQ(whole.Feed(c.text.data(), c.text.size()), c.within) << c.name;
        // Pieces of 1, 2, 3 and 7 bytes split numbers, escapes, keys and the three-byte mark at
        // every offset; 8192 splits the long texts only a few times.
        for (const std::size_t piece : {1, 2, 3, 7, 8192})
        {
            Tolmera::JsonLimitScan scan;
            // Feed returns false once the text is refused, which ends the loop early; std::min
            // keeps the last piece within the text. Refused() then gives the verdict whether
            // feeding stopped early or ran to the end.
            for (std::size_t at = 0;
                 at < c.text.size() && scan.Feed(c.text.data() + at, std::min(piece, c.text.size() - at));)
                at += piece;
            EXPECT_EQ(scan.Refused(), !c.within) << c.name << " in pieces of " << piece;
        }
    }
}

// The reader against property_tree's own: the same tree for what both
// accept, the same error (message and line) for what they refuse.
namespace
{

/// What a reader made of a text: the tree, or the error it refused it with.
struct Reading
{
    // Emptied on a refusal, so a partly built tree never enters a comparison.
    pt::ptree tree;
    std::string error; // "" when read
    // The line the error reports; stays 0 when the text is read.
    unsigned long line = 0;
};

// Hands `read` a fresh tree and records the tree or the refusal; only json_parser_error is caught,
// so any other exception fails the test.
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

struct ParseCase
{
    const char* name;
    std::string text;
    const char* error; // property_tree's message; "" when it reads the text
};

void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << c.name;
}

class JsonReaderParsing : public ::testing::TestWithParam<ParseCase>
{};

TEST_P(JsonReaderParsing, ReadsAndRefusesAsPropertyTreeDoes)
{
    const ParseCase& c = GetParam();
    // The reference is pt::read_json reading the text from a stream.
    const Reading expected = ReadWith([&](pt::ptree& tree) {
        std::istringstream in(c.text);
        pt::read_json(in, tree);
    });
    // The table's own claim, so that a case tests the path it names.
    ASSERT_EQ(expected.error, c.error);

    // Tolmera's reader runs both on the text in place and through a stream, each into its own
    // fresh tree.
    const Reading fromText = ReadWith([&](pt::ptree& tree) { Tolmera::ReadJsonText(c.text, tree); });
    const Reading fromStream = ReadWith([&](pt::ptree& tree) {
        std::istringstream in(c.text);
        Tolmera::ReadJson(in, tree);
    });
    // Each path must match the reference in message, line and tree, so a refusal reports the same
    // place and an accepted text gives the same tree.
    for (const Reading* reading : {&fromText, &fromStream})
    {
        EXPECT_EQ(reading->error, expected.error);
        EXPECT_EQ(reading->line, expected.line);
        EXPECT_TRUE(reading->tree == expected.tree);
    }
}

// Accepted rows include bare scalars, a repeated key, escapes and surrogate pairs, a byte-order
// mark and bytes property_tree lets through; refused rows cover many of its messages, several on
// texts cut off at the end. In leadingZero the 0 ends the number, so the 1 is met where ']' or ','
// is due.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonReaderParsing,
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
