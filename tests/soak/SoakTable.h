#pragma once

#include "tests/soak/SoakPlan.h"
#include "tests/soak/SoakRunner.h"

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace Soak
{

/// The soak's tally: runs, faults of each kind injected, outcomes of each
/// kind, the slowest run and the failures with their seeds.
class SoakTable
{
public:
    void Add(const RunPlan& plan, const RunResult& result);

    int Runs() const { return _runs; }
    int Failures() const { return static_cast<int>(_failures.size()); }

    /// The table; `fullDiskNote` says why full disks were skipped ("" when not).
    void Print(std::ostream& out, std::uint64_t firstSeed, const std::string& fullDiskNote) const;

private:
    int _runs = 0;
    int _zip = 0;
    int _dmg = 0;
    double _bytes = 0;
    FaultProxy::Stats _faults;
    std::map<KillPhase, int> _kills;
    int _fullDisks = 0;
    std::map<Outcome, int> _outcomes;
    int _recovered = 0;
    double _slowest = 0;
    std::uint64_t _slowestSeed = 0;
    int _slowestRun = 0;
    std::vector<std::pair<std::uint64_t, std::string>> _failures;
};

} // namespace Soak
