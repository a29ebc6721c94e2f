#pragma once

#include "tests/soak/FaultProxy.h"
#include "tests/soak/SoakProduct.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Soak
{

/// When the updater is killed (kill -9) in a run.
enum class KillPhase
{
    None,
    Description,  ///< while the description is read (its answer held part-way)
    Download,     ///< at a byte of the installer
    Verification, ///< just after the installer's last byte
    Extraction,   ///< once the install has begun writing
    Relaunch      ///< after the installer was cleared away, around the relaunch
};

const char* KillPhaseName(KillPhase phase);

/// What the soak may choose from.
struct PlanLimits
{
    std::int64_t minBytes = 2 << 20;
    std::int64_t maxBytes = 64 << 20;
    bool fullDisk = true; ///< mounting allowed
};

/// Everything one run does, drawn from its seed alone, so that a seed
/// replays its run.
struct RunPlan
{
    std::uint64_t seed = 0;
    std::uint64_t productSeed = 0;
    SoakProduct::Kind kind = SoakProduct::Kind::Zip;
    std::int64_t bytes = 0;
    int files = 0;

    /// The n-th installer connection gets the n-th fault.
    std::vector<FaultProxy::Fault> faults;
    bool descriptionFault = false;
    FaultProxy::Fault description;

    KillPhase kill = KillPhase::None;
    double killAt = 0;    ///< where in the description or the installer (a fraction)
    double killDelay = 0; ///< when after the phase was seen (a fraction of its usual length)

    /// A tmpfs of this fraction of what the run needs in the download folder.
    bool fullDisk = false;
    double diskFactor = 0;

    /// Given to the updater after "--", after the program's path.
    std::vector<std::string> arguments;

    /// One line: product, faults, kill, disk.
    std::string Describe() const;
};

RunPlan MakePlan(std::uint64_t seed, const PlanLimits& limits);

/// The seed of the run after the one with `seed` (splitmix64).
std::uint64_t NextSeed(std::uint64_t seed);

/// "0x" and 16 hexadecimal digits; and back (decimal or 0x-hexadecimal).
std::string SeedText(std::uint64_t seed);
bool ParseSeed(const std::string& text, std::uint64_t& seed);

} // namespace Soak
