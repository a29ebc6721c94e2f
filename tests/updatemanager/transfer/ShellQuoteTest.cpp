/*
 * Checks that ShellQuote makes any path reach a program as one unchanged argument through
 * std::system, and pins the exact output of ShellQuote, ShellWord and StreamQuoted on a few
 * inputs.
 */
#include "updatemanager/src/transfer/ShellQuote.h"

#include "tests/support/HelperFixture.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace Tolmera::UpdateManager;

TEST(ShellQuoteTest, EveryPathReachesTheProgramAsOneUnchangedArgument)
{
    // Each path is built to break naive quoting: blanks split words; quotes, $, backticks and
    // backslashes are expanded or eaten by the shell; globs and a newline change words; and the
    // empty path must still arrive as one empty argument.
    const char* const paths[] = {
        "/tmp/plain/Product.pkg",
        "/tmp/with space/My Product.pkg",
        "/tmp/quote\"d/\"Product\".pkg",
        "/tmp/dollar/$HOME/${PATH}.pkg",
        "/tmp/back`tick`/$(touch /tmp/pwned).pkg",
        "/tmp/back\\slash\\/x\\",
        "/tmp/single 'quoted' ; rm -rf x && echo | cat",
        "/tmp/new\nline*?[a].pkg",
        "",
    };
    TestSupport::TempDir dir;
    const std::string out = dir / "argv";
    for (const char* path : paths)
    {
        // The recording program gets the output file and the path as two quoted words, and the
        // check below expects the file to hold the second argument followed by a NUL.
        const std::string command = TestSupport::RecordArgvProgram() + " " + ShellQuote(out) + " " + ShellQuote(path);
        // A nonzero status means the shell could not even run the command as quoted.
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        EXPECT_EQ(TestSupport::ReadFile(out), std::string(path) + '\0') << command;
    }
}

TEST(ShellQuoteTest, QuotingTables)
{
    // Inside double quotes, ShellQuote puts a backslash before each ", $, ` and \, which are the
    // characters the shell still treats specially there.
    EXPECT_EQ(ShellQuote("a \"b\" $c `d` \\e"), "\"a \\\"b\\\" \\$c \\`d\\` \\\\e\"");
    EXPECT_EQ(ShellWord("/usr/bin/hdiutil"), "/usr/bin/hdiutil");
    EXPECT_EQ(ShellWord("/opt/My App/bin/open"), "\"/opt/My App/bin/open\"");
    // The input a"b&c becomes a&"b&&c inside the quotes: & is the escape character, so each "
    // becomes &" and each & is doubled.
    EXPECT_EQ(StreamQuoted("/Volumes/a\"b&c"), "\"/Volumes/a&\"b&&c\"");
}
