/*
 * Checks CommandLine's parser against a table of argument vectors: each row is parsed by a fresh
 * CommandLine, and Parse's result and every accessor are compared with the row. Further tests show
 * that a second Parse drops all earlier values, that the juce::StringArray overload reads its
 * strings as UTF-8, and that PrintUsage writes exactly two lines.
 */
#include "updater/CommandLine.h"

#include <gtest/gtest.h>

#include <sstream>

using Tolmera::Updater::CommandLine;

namespace
{

// One table row. A row whose accepted is false still lists the values Parse leaves behind, because
// a refused command line can keep what it read before the failure.
struct CommandLineCase
{
    const char* name;
    std::vector<std::string> arguments;
    bool accepted;
    std::string sku;
    std::string server;
    std::string affinity;
    std::vector<std::string> relaunch;
};

// GoogleTest calls this to print a failing row, so a failure shows the row's name rather than its
// raw bytes.
void PrintTo(const CommandLineCase& c, std::ostream* out)
{
    *out << c.name;
}

class CommandLineTable : public ::testing::TestWithParam<CommandLineCase>
{};

TEST_P(CommandLineTable, ParsesAsTheStateMachineSays)
{
    const CommandLineCase& c = GetParam();
    CommandLine commandLine;
    EXPECT_EQ(commandLine.Parse(c.arguments), c.accepted);
    EXPECT_EQ(commandLine.Sku(), c.sku);
    EXPECT_EQ(commandLine.Server(), c.server);
    EXPECT_EQ(commandLine.Affinity(), c.affinity);
    EXPECT_EQ(commandLine.RelaunchArguments(), c.relaunch);
}

// The rows fix these rules. Options match only their exact lowercase spelling. "--option=value" is
// not an option. The word after an option is its value, even "--affinity" or "--". The last
// occurrence wins. An empty SKU is refused, but an empty server is not. Everything after the first
// "--" is a relaunch argument, and a SKU there does not count.
const CommandLineCase Cases[] = {
    {"NoArguments", {}, false, "", "", "", {}},
    {"SkuOptionLast", {"--product-sku"}, false, "", "", "", {}},
    {"EmptySku", {"--product-sku", ""}, false, "", "", "", {}},
    {"SkuOnly", {"--product-sku", "abc"}, true, "abc", "", "", {}},
    {"AllOptions",
     {"--affinity", "staging", "--server", "https://127.0.0.1:8080", "--product-sku", "abc"},
     true,
     "abc",
     "https://127.0.0.1:8080",
     "staging",
     {}},
    {"SkuTwiceLastCounts", {"--product-sku", "one", "--product-sku", "two"}, true, "two", "", "", {}},
    {"SkuGivenThenEmptied", {"--product-sku", "one", "--product-sku", ""}, false, "", "", "", {}},
    {"ServerTwiceLastCounts", {"--product-sku", "a", "--server", "h1", "--server", "h2"}, true, "a", "h2", "", {}},
    {"OtherLetterCaseIgnored",
     {"--Product-SKU", "x", "--SERVER", "h", "--product-sku", "abc"},
     true,
     "abc",
     "",
     "",
     {}},
    {"ValueJoinedByEqualsIgnored", {"--product-sku=x", "--server=h", "--product-sku", "abc"}, true, "abc", "", "", {}},
    {"StrayArgumentsIgnored", {"hello", "--product-sku", "abc", "world", "-"}, true, "abc", "", "", {}},
    {"ValueLooksLikeAnOption", {"--server", "--affinity", "--product-sku", "--"}, true, "--", "--affinity", "", {}},
    {"ServerWithoutValue", {"--product-sku", "abc", "--server"}, false, "abc", "", "", {}},
    {"AffinityWithoutValue", {"--product-sku", "abc", "--affinity"}, false, "abc", "", "", {}},
    {"EmptyServerAccepted", {"--product-sku", "abc", "--server", ""}, true, "abc", "", "", {}},
    {"DashDashLast", {"--product-sku", "abc", "--"}, true, "abc", "", "", {}},
    {"OptionsAfterDashDashAreRelaunchArguments",
     {"--product-sku", "abc", "--", "--server", "http://127.0.0.1:1"},
     true,
     "abc",
     "",
     "",
     {"\"--server\"", "\"http://127.0.0.1:1\""}},
    {"SkuAfterDashDashDoesNotCount",
     {"--", "--product-sku", "abc"},
     false,
     "",
     "",
     "",
     {"\"--product-sku\"", "\"abc\""}},
    {"SecondDashDashIsAnArgument",
     {"--product-sku", "a", "--", "/bin/p", "--", "x"},
     true,
     "a",
     "",
     "",
     {"\"/bin/p\"", "\"--\"", "\"x\""}},
    {"RelaunchQuoting",
     {"--product-sku", "a", "--", "/Applications/My Product.app", "\"both\"", "\"start", "end\"", "", "\"", "mid\"dle",
      "Prod\xc3\xbc"
      "ct"},
     true,
     "a",
     "",
     "",
     {"\"/Applications/My Product.app\"", "\"both\"", "\"start\"", "\"end\"", "\"\"", "\"", "\"mid\"dle\"",
      "\"Prod\xc3\xbc"
      "ct\""}},
};

// Each row's name becomes the test's name, so names must be unique and consist only of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Rows, CommandLineTable, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<CommandLineCase>& info) { return info.param.name; });

TEST(CommandLine, ParseForgetsTheEarlierCommandLine)
{
    CommandLine commandLine;
    ASSERT_TRUE(commandLine.Parse(
        std::vector<std::string>{"--product-sku", "a", "--server", "s", "--affinity", "f", "--", "p"}));
    // An empty vector is refused, and the values from the first Parse must not survive it.
    EXPECT_FALSE(commandLine.Parse(std::vector<std::string>{}));
    EXPECT_EQ(commandLine.Sku(), "");
    EXPECT_EQ(commandLine.Server(), "");
    EXPECT_EQ(commandLine.Affinity(), "");
    EXPECT_TRUE(commandLine.RelaunchArguments().empty());
}

TEST(CommandLine, JuceArgumentArrayIsReadAsUtf8)
{
    juce::StringArray arguments;
    arguments.add("--product-sku");
    // The literal is split so that "d" is not read as part of the hex escape. A hex escape takes
    // every hex digit that follows, so "\xc3\xb6duct" would be misread; the same applies to "ber"
    // and "ct" elsewhere.
    arguments.add(juce::String::fromUTF8("pr\xc3\xb6"
                                         "duct"));
    arguments.add("--");
    arguments.add(juce::String::fromUTF8("/Apps/\xc3\x9c"
                                         "ber.app"));

    CommandLine commandLine;
    ASSERT_TRUE(commandLine.Parse(arguments));
    EXPECT_EQ(commandLine.Sku(), "pr\xc3\xb6"
                                 "duct");
    EXPECT_EQ(commandLine.RelaunchArguments(), std::vector<std::string>{"\"/Apps/\xc3\x9c"
                                                                        "ber.app\""});
}

TEST(CommandLine, UsageIsTwoLines)
{
    std::ostringstream out;
    CommandLine::PrintUsage(out);
    // The text must match exactly, including the trailing newline on each of the two lines.
    EXPECT_EQ(out.str(), "Usage: updater --product-sku SKU [--server URL] [--affinity AFFINITY] "
                         "[-- RELAUNCH_ARG [RELAUNCH_ARG ...]]\n"
                         "Example: updater --product-sku myproduct --affinity staging -- "
                         "\"/Application/Tolmera/My Product.app\" myarg1 myarg2\n");
}

} // namespace
