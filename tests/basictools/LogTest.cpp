/*
 * Tests the logging singleton, which is destroyed before and after each case so every case starts
 * from a new instance. The cases cover several behaviours. Nothing is written or categorised until
 * an output is chosen. A category gets its threshold the first time it is asked about. FormatLine
 * produces fixed, padded columns. The console and a listener receive identical text. An open log
 * file replaces the console. Many threads writing at once still produce whole lines.
 */
#include "basictools/CLog.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace
{

class LogTest : public ::testing::Test
{
protected:
    // Destroying in SetUp as well as TearDown matters because the logger is process-wide: another
    // test may have created and configured it, and the elapsed-time case relies on a new instance
    // reading 0.
    void SetUp() override { CSingleton<CLog>::Destroy(); }
    void TearDown() override { CSingleton<CLog>::Destroy(); }
    // Looks the instance up on each call, so no pointer is held across the Destroy calls in SetUp
    // and TearDown.
    CLog* log() { return &Logger(); }
};

// Keeps every line handed to OnLog, so tests can compare what the listener got with what reached
// stdout.
struct Recorder : ILogListener
{
    std::vector<std::string> lines;
    void OnLog(const std::string& line) override { lines.push_back(line); }
};

TEST_F(LogTest, OutputOffWritesNothingAndLeavesMapEmpty)
{
    Recorder rec;
    log()->SetListener(&rec);
    testing::internal::CaptureStdout();
    // Levels 0 to 6 cover every name in LevelNamesTable, Debug through Assert.
    for (int level = 0; level <= 6; ++level)
    {
        EXPECT_FALSE(log()->IsEnabled("web", level));
        log()->Log("web", level, "hidden");
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // With no output chosen, asking IsEnabled must not create a category entry, unlike the console
    // case below where the first question adds one.
    EXPECT_EQ(log()->CategoryCount(), 0u);
    EXPECT_TRUE(rec.lines.empty());
}

TEST_F(LogTest, ThresholdThreeIsSetOnFirstQuestion)
{
    log()->SetConsoleOutput(true);
    // Notice is refused while Warning and Error pass, which is the threshold of 3 the test name
    // refers to. Asking about "web" registers it, making the count 1, and asking about "init"
    // makes it 2.
    EXPECT_FALSE(log()->IsEnabled("web", LogLevel::Notice));
    EXPECT_EQ(log()->CategoryCount(), 1u);
    EXPECT_TRUE(log()->IsEnabled("web", LogLevel::Warning));
    EXPECT_TRUE(log()->IsEnabled("web", LogLevel::Error));
    EXPECT_FALSE(log()->IsEnabled("init", LogLevel::Debug));
    EXPECT_EQ(log()->CategoryCount(), 2u);
}

TEST_F(LogTest, LineFormatHasPaddedLeftAlignedColumns)
{
    std::ostringstream msg;
    msg << "hello";
    const std::string line = log()->FormatLine("web", LogLevel::Info, msg);
    // "[LOG] " ms(6) " | " thread " | " category(15) " | " level(6) " | " message "\n"
    const std::regex shape(R"(^\[LOG\] (\d+) {0,5} \| 0x[0-9a-f]+ \| web {12} \| info   \| hello\n$)");
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
    // The ms column is six characters, left aligned: a value of 42 prints as "42" followed by four
    // spaces, and only digits and spaces may occupy it.
    EXPECT_EQ(line.substr(6, 6).find_first_not_of("0123456789 "), std::string::npos);
}

TEST_F(LogTest, LongFieldsAreNeverCut)
{
    std::ostringstream msg;
    msg << "line one\nline two";
    // A category longer than its 15-character column pushes later separators right instead of
    // being cut, and a message that already holds a newline still ends in exactly one.
    const std::string line = log()->FormatLine("a_category_longer_than_15", LogLevel::Warning, msg);
    EXPECT_NE(line.find(" | a_category_longer_than_15 | warning | line one\nline two\n"), std::string::npos) << line;
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find("\n\n"), std::string::npos);
}

TEST_F(LogTest, ElapsedIsWholeMillisecondsSinceCreation)
{
    std::ostringstream msg;
    const std::string line = log()->FormatLine("x", 0, msg);
    // Formatted right after creation, the ms column reads 0 padded to six characters.
    EXPECT_EQ(line.substr(0, 12), "[LOG] 0     ");
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // Characters 6 to 11 are the ms column; stoi stops at the padding.
    const int ms = std::stoi(log()->FormatLine("x", 0, msg).substr(6, 6));
    EXPECT_GE(ms, 25);
    // The upper bound catches an instance whose clock started before this test.
    EXPECT_LT(ms, 1000);
}

TEST_F(LogTest, ConsoleAndListenerGetTheSameLine)
{
    Recorder rec;
    log()->SetListener(&rec);
    log()->SetConsoleOutput(true);
    testing::internal::CaptureStdout();
    // Trailing arguments are streamed one after another, so the int and the std::string appear
    // inline as "size 42 of file".
    log()->Log("download", LogLevel::Error, "size ", 42, " of ", std::string("file"));
    // Info is below the category's threshold, so neither stdout nor the listener should get it,
    // leaving one recorded line.
    log()->Log("download", LogLevel::Info, "not written");
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(rec.lines.size(), 1u);
    EXPECT_EQ(out, rec.lines[0]);
    EXPECT_NE(out.find("| error  | size 42 of file\n"), std::string::npos) << out;
}

TEST_F(LogTest, FileOutputTakesPrecedenceOverConsole)
{
    TestSupport::TempDir dir;
    const std::string file = dir / "log.txt";
    log()->SetConsoleOutput(true);
    ASSERT_TRUE(log()->OpenLogFile(file));
    testing::internal::CaptureStdout();
    log()->Log("init", LogLevel::Error, "to file");
    // Once a file is open, stdout stays empty even though console output was enabled.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_NE(TestSupport::ReadFile(file).find("to file\n"), std::string::npos);
    // Opening fails, and returns false, when the parent folder does not exist.
    EXPECT_FALSE(log()->OpenLogFile(dir / "missing/dir/log.txt"));
}

TEST_F(LogTest, FilesystemPathIsQuotedWithAmpersandEscapes)
{
    Recorder rec;
    log()->SetListener(&rec);
    // Writing to /dev/null produces the line without touching stdout, while the listener still
    // receives it.
    log()->OpenLogFile("/dev/null");
    log()->Log("install", LogLevel::Error, boost::filesystem::path("/tmp/a\"b&c"));
    ASSERT_EQ(rec.lines.size(), 1u);
    // A filesystem path is streamed in quotes, with each embedded quote and ampersand preceded by
    // an ampersand: a"b&c becomes a&"b&&c.
    EXPECT_NE(rec.lines[0].find("| \"/tmp/a&\"b&&c\"\n"), std::string::npos) << rec.lines[0];
}

TEST_F(LogTest, ManyThreadsLogWholeLines)
{
    // 8 threads times 200 messages must give exactly 1600 captured lines.
    TestSupport::LogCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i)
                Logger().Log(("cat" + std::to_string(t % 3)).c_str(), LogLevel::Error, "n", i);
        });
    for (auto& th : threads)
        th.join();
    const auto lines = capture.Lines();
    EXPECT_EQ(lines.size(), 1600u);
    // Every line beginning with the prefix shows that no write was split or merged with another
    // thread's write.
    for (const auto& l : lines)
        ASSERT_EQ(l.rfind("[LOG] ", 0), 0u);
}

TEST_F(LogTest, LevelNamesTable)
{
    const std::pair<int, const char*> names[] = {
        {LogLevel::Debug, "debug"},     {LogLevel::Info, "info"},   {LogLevel::Notice, "notice"},
        {LogLevel::Warning, "warning"}, {LogLevel::Error, "error"}, {LogLevel::Except, "except"},
        {LogLevel::Assert, "assert"},
    };
    for (const auto& [level, name] : names)
        EXPECT_STREQ(LogLevel::Name(level), name) << level;
    // Values just outside the range on either side map to an empty name rather than failing.
    for (int notALevel : {-1, 7})
        EXPECT_STREQ(LogLevel::Name(notALevel), "") << notALevel;
}

} // namespace
