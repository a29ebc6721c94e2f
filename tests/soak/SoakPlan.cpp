/*
 * Turns one 64-bit seed into a whole run plan and into the next run's seed, and renders plans and
 * seeds as text. MakePlan draws every choice from one mt19937_64 seeded with the run's seed, in a
 * fixed order, so the same seed and limits yield the same plan. Adding, removing or reordering a
 * draw changes every choice after it.
 */
#include "tests/soak/SoakPlan.h"

#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>

namespace Soak
{

const char* KillPhaseName(KillPhase phase)
{
    switch (phase)
    {
    case KillPhase::None:
        return "none";
    case KillPhase::Description:
        return "description";
    case KillPhase::Download:
        return "download";
    case KillPhase::Verification:
        return "verification";
    case KillPhase::Extraction:
        return "extraction";
    case KillPhase::Relaunch:
        return "relaunch";
    }
    return "?";
}

// Adds a fixed increment, then applies two xor-shift-multiply rounds and a final xor-shift, in the
// splitmix64 steps the header names.
std::uint64_t NextSeed(std::uint64_t seed)
{
    std::uint64_t z = seed + 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

std::string SeedText(std::uint64_t seed)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(seed));
    return text;
}

bool ParseSeed(const std::string& text, std::uint64_t& seed)
{
    try
    {
        std::size_t used = 0;
        // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal; text with trailing
        // characters such as "12x" leaves used at 2 and fails, and the exceptions stoull throws
        // become false.
        seed = std::stoull(text, &used, 0);
        return used == text.size();
    }
    catch (const std::exception&)
    {
        return false;
    }
}

namespace
{

const char* FaultName(FaultProxy::FaultKind kind)
{
    switch (kind)
    {
    case FaultProxy::FaultKind::Reset:
        return "reset";
    case FaultProxy::FaultKind::Orderly:
        return "close";
    case FaultProxy::FaultKind::Stall:
        return "stall";
    }
    return "?";
}

FaultProxy::Fault MakeFault(std::mt19937_64& random)
{
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    FaultProxy::Fault fault;
    // The draw order kind, position, then stall length fixes replay; 8% of positions fall in the
    // header as a negative fraction from -0.99 to -0.01, the rest in the body from 0 to 1.
    fault.kind = static_cast<FaultProxy::FaultKind>(random() % 3);
    // Now and then inside the answer's header rather than its body.
    fault.at = unit(random) < 0.08 ? -(0.01 + 0.98 * unit(random)) : unit(random);
    // Three stalls in four last 50 to 2499 ms, the others 10500 to 11999 ms.
    if (fault.kind == FaultProxy::FaultKind::Stall)
        fault.stallMs =
            unit(random) < 0.25 ? 10500 + static_cast<int>(random() % 1500) : 50 + static_cast<int>(random() % 2450);
    return fault;
}

std::string FaultText(const FaultProxy::Fault& fault)
{
    std::ostringstream text;
    // A negative position prints as "head:" and its magnitude, so a 300 ms stall at -0.25 reads
    // "stall@head:0.250/300ms".
    text << FaultName(fault.kind) << "@" << (fault.at < 0 ? "head:" : "") << std::fixed;
    text.precision(3);
    text << std::fabs(fault.at);
    if (fault.kind == FaultProxy::FaultKind::Stall)
        text << "/" << fault.stallMs << "ms";
    return text.str();
}

} // namespace

RunPlan MakePlan(std::uint64_t seed, const PlanLimits& limits)
{
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    RunPlan plan;
    plan.seed = seed;
    plan.productSeed = random();
    plan.kind = unit(random) < 0.75 ? SoakProduct::Kind::Zip : SoakProduct::Kind::DiskImage;
    // Sizes spread evenly on a log scale; images stay smaller (unpacked twice).
    const double low = std::log(static_cast<double>(limits.minBytes));
    double high = std::log(static_cast<double>(limits.maxBytes));
    if (plan.kind == SoakProduct::Kind::DiskImage)
        high = std::max(low, high - std::log(4.0));
    plan.bytes = static_cast<std::int64_t>(std::exp(low + (high - low) * unit(random)));
    plan.files = plan.kind == SoakProduct::Kind::Zip ? 20 + static_cast<int>(random() % 580)
                                                     : 10 + static_cast<int>(random() % 190);

    const double count = unit(random);
    // Fault counts 0 to 5 with odds of 25, 25, 20, 15, 10 and 5 percent.
    const int faults = count < 0.25 ? 0 : count < 0.5 ? 1 : count < 0.7 ? 2 : count < 0.85 ? 3 : count < 0.95 ? 4 : 5;
    for (int i = 0; i < faults; ++i)
        plan.faults.push_back(MakeFault(random));
    plan.descriptionFault = unit(random) < 0.05;
    // Drawn even when descriptionFault is false, which keeps every later draw in its place.
    plan.description = MakeFault(random);

    if (unit(random) < 0.35)
        plan.kill = static_cast<KillPhase>(1 + random() % 5);
    plan.killAt = unit(random);
    plan.killDelay = unit(random);

    plan.fullDisk = limits.fullDisk && unit(random) < 0.1;
    // The disk holds 0.15 to 2.2 times what the run needs, so some full-disk runs still have room
    // enough.
    plan.diskFactor = 0.15 + 2.05 * unit(random);

    const char* const pool[] = {
        "--opened-by-updater", "two words", "trailing space ", "ünïcödé ✓", "a;b&c|d", "$HOME", "*", "-",
        "--path=/tmp/x y",     ""};
    const int arguments = static_cast<int>(random() % 5);
    for (int i = 0; i < arguments; ++i)
        plan.arguments.push_back(pool[random() % std::size(pool)]);
    // Every plan ends with the seed argument, so the relaunched program's record always holds at
    // least this one.
    plan.arguments.push_back("--soak-seed=" + SeedText(seed));
    return plan;
}

std::string RunPlan::Describe() const
{
    std::ostringstream text;
    text << (kind == SoakProduct::Kind::Zip ? "zip " : "dmg ") << std::fixed;
    text.precision(1);
    text << static_cast<double>(bytes) / (1 << 20) << " MiB in " << files << " files; faults:";
    if (faults.empty())
        text << " none";
    for (const auto& fault : faults)
        text << " " << FaultText(fault);
    if (descriptionFault)
        text << "; description " << FaultText(description);
    if (kill != KillPhase::None)
        text << "; kill -9 during " << KillPhaseName(kill);
    if (fullDisk)
    {
        text.precision(2);
        text << "; full disk at " << diskFactor << "x";
    }
    return text.str();
}

} // namespace Soak
