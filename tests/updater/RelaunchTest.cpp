/*
 * Checks RelaunchCommand, which takes the stored relaunch arguments, each already wrapped in
 * quotes. Path() strips at most one quote from each end of the first argument. Argv() keeps every
 * argument quoted and adds a trailing null. Exec() returns false when it cannot start the program.
 * A successful Exec replaces the calling process, so that case runs in a forked child whose probe
 * program writes the argv it received to a file.
 */
#include "updater/Relaunch.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

using Tolmera::Updater::RelaunchCommand;

namespace
{

TEST(RelaunchCommand, PathLosesOneQuoteAtEachEnd)
{
    // Only one quote is removed at each end. A lone quote counts as both ends, so it becomes an
    // empty path, and "\"/opt/run\"\"" keeps its final quote.
    const std::pair<std::string, std::string> cases[] = {
        {"\"/opt/My Product/run\"", "/opt/My Product/run"},
        {"/opt/run", "/opt/run"},
        {"\"/opt/run", "/opt/run"},
        {"/opt/run\"", "/opt/run"},
        {"\"/opt/run\"\"", "/opt/run\""},
        {"\"\"", ""},
        {"\"", ""},
        {"", ""},
    };
    for (const auto& [stored, path] : cases)
    {
        SCOPED_TRACE(stored);
        EXPECT_EQ(RelaunchCommand({stored, "\"arg\""}).Path(), path);
    }
    // With no arguments at all, the path is empty rather than an error.
    EXPECT_EQ(RelaunchCommand({}).Path(), "");
}

TEST(RelaunchCommand, ArgvKeepsTheQuotesAndEndsWithNull)
{
    const RelaunchCommand command({"\"/opt/My Product/run\"", "\"--flag\""});
    const std::vector<char*>& argv = command.Argv();
    ASSERT_EQ(argv.size(), 3u);
    EXPECT_STREQ(argv[0], "\"/opt/My Product/run\"");
    EXPECT_STREQ(argv[1], "\"--flag\"");
    EXPECT_EQ(argv[2], nullptr);
}

TEST(RelaunchCommand, ExecFailureReturnsFalse)
{
    TestSupport::TempDir dir;
    std::filesystem::create_directories(dir / "My Product.app");
    dir.Write("not-executable", "#!/bin/sh\n");
    // The cases are: no arguments, a path that does not exist, a directory, and a regular file.
    // For each one Exec must return instead of replacing the test process.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"\"" + (dir / "missing") + "\""},
        {"\"" + (dir / "My Product.app") + "\""},
        {"\"" + (dir / "not-executable") + "\""},
    };
    for (const auto& arguments : cases)
    {
        SCOPED_TRACE(arguments.empty() ? std::string("no arguments") : arguments.front());
        EXPECT_FALSE(RelaunchCommand(arguments).Exec());
    }
}

// Runs the command in a child process and returns the child's exit status.
int ExecInChild(const std::vector<std::string>& arguments, const std::string& outFile)
{
    // In the child, Exec either replaces the process with the probe or returns. _exit(99) then
    // ends the child at once without running the test program's exit handlers, and 99 tells the
    // parent that Exec came back.
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::setenv("RELAUNCH_PROBE_OUT", outFile.c_str(), 1);
        RelaunchCommand(arguments).Exec();
        ::_exit(99);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Returns -1 when the child was ended by a signal instead of exiting.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(RelaunchCommand, ExecRunsTheUnquotedPathWithTheQuotedArguments)
{
    TestSupport::TempDir dir;
    // A path with a space, as product bundles have.
    const std::string program = dir / "My Product/probe";
    std::filesystem::create_directories(dir / "My Product");
    // The probe is copied under a folder whose name contains a space, so this only passes if the
    // quotes are removed from the path given to exec.
    std::filesystem::copy_file(RELAUNCH_PROBE_PATH, program);
    const std::string out = dir / "argv.txt";

    const std::vector<std::string> arguments = {"\"" + program + "\"", "\"--opened-by-updater\""};
    ASSERT_EQ(ExecInChild(arguments, out), 0);
    // The probe's argv[0] is the quoted first argument, which shows that only the path used for
    // exec loses its quotes.
    EXPECT_EQ(TestSupport::ReadFile(out), "\"" + program + "\"\n\"--opened-by-updater\"\n");
}

} // namespace
