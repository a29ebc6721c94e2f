#pragma once

#include "basictools/CSingleton.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

/// Levels of a log line; each has the name written in the line.
struct LogLevel
{
    enum
    {
        Debug = 0,
        Info = 1,
        Notice = 2,
        Warning = 3,
        Error = 4,
        Except = 5,
        Assert = 6
    };

    /// The level's name ("debug" ... "assert"); "" outside 0..6.
    static const char* Name(int level);
};

/// Receives every written log line, trailing newline included.
/// Called on the logging thread, so it must be safe from any thread.
class ILogListener
{
public:
    virtual ~ILogListener() = default;
    virtual void OnLog(const std::string& line) = 0;
};

/// The system's logger.
///
/// A line is written only when console or file output is on and its level
/// reaches its category's threshold (3 for every category, set when the
/// category is first asked about). Both outputs start off; nothing in the
/// system switches them on, the operations below exist for tools and tests.
///
/// Line format:
///   "[LOG] " ms(6) " | " thread(5) " | " category(15) " | " level(6) " | " message "\n"
/// with every field left-aligned, padded on the right and never cut.
class CLog : public CSingleton<CLog>
{
public:
    CLog();
    ~CLog() override;

    /// Whether a line of this category and level would be written.
    bool IsEnabled(const char* category, int level);

    /// Formats one line from the message stream's text and emits it to the
    /// log file when open, else to standard output when console output is
    /// on, and to the listener when one is set. Does not test the threshold.
    void Write(const char* category, int level, std::ostringstream& message);

    /// The text of one line, ending with a newline.
    std::string FormatLine(const char* category, int level, const std::ostringstream& message) const;

    /// Streams the arguments into a message and writes it when enabled.
    template <typename... Args>
    void Log(const char* category, int level, const Args&... args)
    {
        if (!IsEnabled(category, level))
            return;
        std::ostringstream message;
        (message << ... << args);
        Write(category, level, message);
    }

    /// Switches console output (standard output) on or off.
    void SetConsoleOutput(bool on);

    /// Opens (appending) the file that receives the lines and switches file
    /// output on. Returns false when the file cannot be opened.
    bool OpenLogFile(const std::string& path);

    /// Closes the log file and switches file output off.
    void CloseLogFile();

    /// Sets the listener (not owned); null removes it.
    void SetListener(ILogListener* listener);

    /// Sets a category's threshold, for tests that read lines below the
    /// warning level; the system itself leaves every category at 3.
    void SetThreshold(const std::string& category, int level);

    /// Number of categories in the threshold map (for diagnostics and tests).
    std::size_t CategoryCount() const;

private:
    std::atomic<ILogListener*> _listener{nullptr};
    std::map<std::string, int> _thresholds;
    std::atomic<bool> _console{false};
    std::atomic<bool> _file{false};
    std::ofstream _logFile;
    mutable std::mutex _mutex;
    std::chrono::system_clock::time_point _start;
};

/// The system's one logger (the singleton, made on first use): the way
/// every part of the system reaches it.
inline CLog& Logger()
{
    return *CSingleton<CLog>::Instance();
}

/// Categories that more than one part of the system logs under.
namespace LogCategory
{
inline constexpr const char* UpdateManager = "update_manager";
inline constexpr const char* Install = "install";
/// The HTTP session's lines.
inline constexpr const char* Web = "web";
} // namespace LogCategory

/// Log the message under the category at level 1, 2, 3 or 4.
void LogAtLevel1(const std::string& category, const std::string& message);
void LogAtLevel2(const std::string& category, const std::string& message);
void LogAtLevel3(const std::string& category, const std::string& message);
void LogAtLevel4(const std::string& category, const std::string& message);
