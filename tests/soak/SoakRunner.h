#pragma once

#include "tests/soak/FaultProxy.h"
#include "tests/soak/SoakPlan.h"
#include "tests/support/LoopbackServer.h"

#include <atomic>
#include <string>

namespace Soak
{

/// The programs a soak drives and the folders it uses.
struct SoakSetup
{
    std::string updater;       ///< the real updater binary
    std::string sampleProgram; ///< records its argument vector (SAMPLE_PROGRAM_OUT)
    std::string xClick;        ///< presses "Quit" once "Install failed." shows
    std::string downloadFolder = "/tmp/Tolmera";
    std::string installRoot;   ///< the stand-in package installer's "/"
    std::string volumesFolder; ///< where the stand-in disk-image tool mounts
    /// Set from outside (a signal) to end the run in hand at once.
    const std::atomic<bool>* stop = nullptr;
};

/// How a run ended, judged from outside the updater.
enum class Outcome
{
    Installed,             ///< installed byte for byte and relaunched with its arguments
    InstalledAfterRestart, ///< the same, by the start after a kill -9
    UpdateFailed,          ///< ended with status 0, no relaunch ("Update failed.")
    InstallFailed,         ///< "Install failed." with its buttons; "Quit" pressed
    StartFailed,           ///< ended with status 1 before any download
    Failure,               ///< anything else: a fault of the updater
    Interrupted            ///< the soak was stopped
};

struct RunResult
{
    Outcome outcome = Outcome::Failure;
    std::string failure; ///< what was wrong, for Failure
    /// For a reported failure: a clean start afterwards, on the folder as it
    /// was left, installed the product.
    bool recovered = false;
    FaultProxy::Stats faults;           ///< the faults that were injected
    KillPhase killed = KillPhase::None; ///< the kill that landed
    bool fullDisk = false;
    int starts = 0;
    double seconds = 0;
};

/// Runs plans, one at a time, against the updater: an HTTP origin (the
/// loopback fixture) serves the description and the installer through the
/// fault proxy.
class SoakRunner
{
public:
    explicit SoakRunner(const SoakSetup& setup);

    RunResult Run(const RunPlan& plan);

private:
    struct Attempt;
    struct Watch;

    Attempt Start(const std::vector<std::string>& argv, const std::string& work, int limitMs, Watch* watch);

    SoakSetup _setup;
    TestSupport::LoopbackServer _origin;
    FaultProxy _proxy;
};

} // namespace Soak
