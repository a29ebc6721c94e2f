/*
 * Implements the logger: Log() asks IsEnabled(), which looks up or creates the category's
 * threshold, then Write() formats the line with FormatLine() and sends it to the file, or else the
 * console, and then to the listener. One mutex guards the threshold map, the file stream and the
 * writes; the two output flags and the listener pointer are atomics read without it. The time
 * taken at construction is the zero of every line's millisecond field.
 */
#include "basictools/CLog.h"

#include <iomanip>
#include <iostream>
#include <pthread.h>

namespace
{
// Indexed by the LogLevel values 0 to 6; Name() checks the range before indexing.
const char* const LevelNames[7] = {"debug", "info", "notice", "warning", "error", "except", "assert"};
}

const char* LogLevel::Name(int level)
{
    return (level >= 0 && level <= 6) ? LevelNames[level] : "";
}

CLog::CLog()
{
    // Clears any error state left on standard output, since a stream in a failed state ignores
    // every later write.
    std::cout.clear();
    _start = std::chrono::system_clock::now();
}

CLog::~CLog()
{
    if (_logFile.is_open())
        _logFile.close();
}

bool CLog::IsEnabled(const char* category, int level)
{
    // Cheap while output is off: two flags, no allocation, no map lookup.
    if (!_console.load(std::memory_order_relaxed) && !_file.load(std::memory_order_relaxed))
        return false;
    std::lock_guard<std::mutex> lock(_mutex);
    // A category first seen here gets the warning threshold and stays in the map, so with output
    // on its Debug, Info and Notice lines are dropped until SetThreshold() lowers it.
    auto it = _thresholds.find(category);
    if (it == _thresholds.end())
        it = _thresholds.emplace(category, LogLevel::Warning).first;
    return level >= it->second;
}

void CLog::SetThreshold(const std::string& category, int level)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _thresholds[category] = level;
}

std::string CLog::FormatLine(const char* category, int level, const std::ostringstream& message) const
{
    const auto now = std::chrono::system_clock::now();
    // Microseconds divided by 1000 truncate: 1999 µs after construction shows as 1.
    const long long elapsedMs = std::chrono::duration_cast<std::chrono::microseconds>(now - _start).count() / 1000;

    std::ostringstream line;
    line << std::left;
    line << "[LOG] " << std::setw(6) << elapsedMs << " | " << std::setw(5)
         << reinterpret_cast<const void*>(pthread_self()) << " | " << std::setw(15) << category << " | " << std::setw(6)
         << LogLevel::Name(level) << " | " << message.str() << "\n";
    line.flush();
    return line.str();
}

void CLog::Write(const char* category, int level, std::ostringstream& message)
{
    // Formatting happens before the lock, so the mutex covers only the output itself.
    const std::string line = FormatLine(category, level, message);
    {
        // One writer at a time, so lines from several threads never interleave.
        std::lock_guard<std::mutex> lock(_mutex);
        // The file comes first: while a log file is open, console output is skipped even when
        // switched on.
        if (_logFile.is_open())
        {
            _logFile << line;
            _logFile.flush();
        }
        else if (_console.load(std::memory_order_relaxed))
        {
            std::cout << line;
            std::cout.flush();
        }
    }
    // The listener is called after the lock is released, so a slow listener does not hold up other
    // writers.
    if (ILogListener* listener = _listener.load(std::memory_order_acquire))
        listener->OnLog(line);
}

void CLog::SetConsoleOutput(bool on)
{
    _console.store(on);
}

bool CLog::OpenLogFile(const std::string& path)
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (_logFile.is_open())
        _logFile.close();
    // Resets error flags left from earlier use of the stream before it is opened again.
    _logFile.clear();
    _logFile.open(path, std::ios::out | std::ios::app);
    // The flag mirrors is_open() so that IsEnabled() can test file output without taking the
    // mutex.
    _file.store(_logFile.is_open());
    return _logFile.is_open();
}

void CLog::CloseLogFile()
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (_logFile.is_open())
        _logFile.close();
    _file.store(false);
}

void CLog::SetListener(ILogListener* listener)
{
    _listener.store(listener, std::memory_order_release);
}

std::size_t CLog::CategoryCount() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _thresholds.size();
}

// The four helpers map 1 to Info through 4 to Error; under the default threshold of 3, only the
// last two produce a line.
void LogAtLevel1(const std::string& category, const std::string& message)
{
    Logger().Log(category.c_str(), LogLevel::Info, message);
}

void LogAtLevel2(const std::string& category, const std::string& message)
{
    Logger().Log(category.c_str(), LogLevel::Notice, message);
}

void LogAtLevel3(const std::string& category, const std::string& message)
{
    Logger().Log(category.c_str(), LogLevel::Warning, message);
}

void LogAtLevel4(const std::string& category, const std::string& message)
{
    Logger().Log(category.c_str(), LogLevel::Error, message);
}
