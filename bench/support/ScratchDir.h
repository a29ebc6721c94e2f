#pragma once

#include "bench/support/ExitCleanup.h"

#include "tests/support/TempDir.h"

#include <memory>
#include <string>

namespace Bench
{

/// A fresh temporary folder (TestSupport::TempDir) that is also removed
/// when a stop signal ends the benchmark.
class ScratchDir
{
public:
    ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& Path() const { return _path; }
    std::string operator/(const std::string& name) const { return _path + "/" + name; }

private:
    std::unique_ptr<TestSupport::TempDir> _dir;
    std::string _path;
    ExitCleanup::Step _remove; // last member: runs first
};

} // namespace Bench
