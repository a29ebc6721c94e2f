/*
 * Accumulates one RunResult per finished run into running totals and prints them as a two-column
 * table. Add must be called once per run, in run order, because the slowest run is named by its
 * 1-based position in that order. Print only reads the totals, so it may be called at any point,
 * even before any run.
 */
#include "tests/soak/SoakTable.h"

#include <iomanip>
#include <sstream>

namespace Soak
{

void SoakTable::Add(const RunPlan& plan, const RunResult& result)
{
    ++_runs;
    // Any kind other than Zip is counted as a disk image.
    ++(plan.kind == SoakProduct::Kind::Zip ? _zip : _dmg);
    _bytes += static_cast<double>(plan.bytes);
    _faults.resets += result.faults.resets;
    _faults.orderlyCloses += result.faults.orderlyCloses;
    _faults.shortStalls += result.faults.shortStalls;
    _faults.longStalls += result.faults.longStalls;
    // A run without a kill leaves the map untouched, so Print reports 0 for phases that were never
    // hit.
    if (result.killed != KillPhase::None)
        ++_kills[result.killed];
    _fullDisks += result.fullDisk;
    ++_outcomes[result.outcome];
    _recovered += result.recovered;
    // The comparison is strictly greater, so on a tie the earlier run stays the slowest. _runs has
    // already been incremented, which makes _slowestRun 1-based.
    if (result.seconds > _slowest)
    {
        _slowest = result.seconds;
        _slowestSeed = plan.seed;
        _slowestRun = _runs;
    }
    // Only Failure outcomes are listed with their seed. The reported outcomes are tallied only in
    // the outcome rows.
    if (result.outcome == Outcome::Failure)
        _failures.push_back({plan.seed, plan.Describe() + "\n    " + result.failure});
}

void SoakTable::Print(std::ostream& out, std::uint64_t firstSeed, const std::string& fullDiskNote) const
{
    // Looks the key up without inserting it, which operator[] would do and which a const method
    // cannot; an absent key gives 0.
    auto count = [](const auto& map, auto key) {
        const auto it = map.find(key);
        return it == map.end() ? 0 : it->second;
    };
    auto row = [&out](const std::string& name, const std::string& value) {
        out << "  " << std::left << std::setw(44) << name << value << "\n";
    };
    // Denominator of the recovered row: the runs in which the updater itself reported the failure.
    const int reported = count(_outcomes, Outcome::UpdateFailed) + count(_outcomes, Outcome::InstallFailed) +
                         count(_outcomes, Outcome::StartFailed);
    std::ostringstream slowest;
    slowest << std::fixed << std::setprecision(1) << _slowest << " s (run " << _slowestRun << ", seed "
            << SeedText(_slowestSeed) << ")";
    std::ostringstream mib;
    // Mean product size. For example, 3 runs totalling 6291456 bytes give 6291456 / 3 / 1048576 =
    // 2.0 MiB; with no runs, 0.0 is printed rather than dividing by zero.
    mib << std::fixed << std::setprecision(1) << (_runs ? _bytes / _runs / (1 << 20) : 0.0) << " MiB";

    out << "\nsoak of the updater: " << _runs << " runs from seed " << SeedText(firstSeed) << "\n";
    row("runs", std::to_string(_runs) + " (" + std::to_string(_zip) + " zip, " + std::to_string(_dmg) +
                    " dmg; products of " + mib.str() + " on average)");
    out << " faults injected\n";
    row("connection reset", std::to_string(_faults.resets));
    row("connection closed in an orderly way", std::to_string(_faults.orderlyCloses));
    row("stalled (shorter than the time-out)", std::to_string(_faults.shortStalls));
    row("stalled (past the 10 s time-out)", std::to_string(_faults.longStalls));
    for (KillPhase phase : {KillPhase::Description, KillPhase::Download, KillPhase::Verification, KillPhase::Extraction,
                            KillPhase::Relaunch})
        row(std::string("kill -9 during ") + KillPhaseName(phase), std::to_string(count(_kills, phase)));
    row("full disk", fullDiskNote.empty() ? std::to_string(_fullDisks) : "skipped: " + fullDiskNote);
    out << " outcomes\n";
    row("installed and relaunched", std::to_string(count(_outcomes, Outcome::Installed)));
    row("installed and relaunched after a restart", std::to_string(count(_outcomes, Outcome::InstalledAfterRestart)));
    row("reported: \"Update failed.\" (no relaunch)", std::to_string(count(_outcomes, Outcome::UpdateFailed)));
    row("reported: \"Install failed.\" (Quit pressed)", std::to_string(count(_outcomes, Outcome::InstallFailed)));
    row("reported: start failure (status 1)", std::to_string(count(_outcomes, Outcome::StartFailed)));
    row("reported, then installed by a clean start", std::to_string(_recovered) + " of " + std::to_string(reported));
    // This row is printed only when at least one run was stopped.
    if (count(_outcomes, Outcome::Interrupted))
        row("interrupted (the soak was stopped)", std::to_string(count(_outcomes, Outcome::Interrupted)));
    row("slowest run", slowest.str());
    row("failures", std::to_string(_failures.size()));
    // Each failure is printed with the command that replays just that seed.
    for (const auto& [seed, what] : _failures)
        out << "  FAILED seed " << SeedText(seed) << " (replay: scripts/soak 1 " << SeedText(seed) << "): " << what
            << "\n";
}

} // namespace Soak
