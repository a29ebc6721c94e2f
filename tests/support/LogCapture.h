#pragma once

#include "basictools/CLog.h"

#include <mutex>
#include <string>
#include <vector>

namespace TestSupport
{

/// Switches console output on into a fresh logger and records every line
/// through the listener; restores a silent logger when it goes.
class LogCapture : public ILogListener
{
public:
    LogCapture()
    {
        CSingleton<CLog>::Destroy();
        CLog* log = &Logger();
        log->OpenLogFile("/dev/null");
        log->SetListener(this);
    }
    ~LogCapture() override { CSingleton<CLog>::Destroy(); }

    void OnLog(const std::string& line) override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _lines.push_back(line);
    }

    std::vector<std::string> Lines() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _lines;
    }

    std::string All() const
    {
        std::string all;
        for (const auto& l : Lines())
            all += l;
        return all;
    }

    bool Contains(const std::string& text) const { return All().find(text) != std::string::npos; }

private:
    mutable std::mutex _mutex;
    std::vector<std::string> _lines;
};

} // namespace TestSupport
