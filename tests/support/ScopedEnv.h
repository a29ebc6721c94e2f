#pragma once

#include <cstdlib>
#include <string>

namespace TestSupport
{

/// Sets (or, with no value, removes) one environment variable for the
/// object's life and puts back what was there before.
class ScopedEnv
{
public:
    ScopedEnv(const char* name, const char* value) : _name(name)
    {
        if (const char* previous = std::getenv(name))
        {
            _had = true;
            _previous = previous;
        }
        Set(value);
    }
    ~ScopedEnv() { Set(_had ? _previous.c_str() : nullptr); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void Set(const char* value)
    {
        if (value)
            ::setenv(_name.c_str(), value, 1);
        else
            ::unsetenv(_name.c_str());
    }

private:
    std::string _name;
    bool _had = false;
    std::string _previous;
};

} // namespace TestSupport
