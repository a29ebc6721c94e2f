// "soak_updater": drives the real updater again and again, from one seed,
// against the loopback fixture behind a relay that breaks its transfers,
// kills it at random moments and fills its disk, and checks each run from
// outside: installed byte for byte and relaunched with its arguments, or
// the failure reported with nothing half-installed passed off as done.
//
//   soak_updater [--runs N] [--seed SEED] [--min-mib M] [--max-mib M] [--no-full-disk]
//
// Run k's seed follows from run k-1's, and the first is SEED, so a failing
// run replays alone with "--runs 1 --seed" and the seed it was printed with.
// Without a DISPLAY it starts itself again under "xvfb-run -a". It takes
// the download folder /tmp/Tolmera to itself (an existing one is put aside
// and back) and mounts small tmpfs disks there when it may. Ends with 0
// when no run failed, 1 when one did, 2 on bad use or when stopped.
#include "basictools/Paths.h"
#include "tests/soak/FullDisk.h"
#include "tests/soak/SoakPlan.h"
#include "tests/soak/SoakRunner.h"
#include "tests/soak/SoakTable.h"
#include "tests/support/DownloadFolderGuard.h"
#include "tests/support/HelperFixture.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <optional>
#include <vector>

namespace
{

std::atomic<bool> stopRequested{false};

void OnStop(int)
{
    stopRequested = true;
}

int Usage()
{
    std::cerr << "Usage: soak_updater [--runs N] [--seed SEED] [--min-mib M] [--max-mib M] [--no-full-disk]\n";
    return 2;
}

// Under a virtual display of its own when there is none.
void EnsureDisplay(int argc, char* argv[])
{
    const char* display = std::getenv("DISPLAY");
    if ((display && *display) || std::getenv("SOAK_UNDER_XVFB"))
        return;
    ::setenv("SOAK_UNDER_XVFB", "1", 1);
    std::vector<char*> args = {const_cast<char*>("xvfb-run"), const_cast<char*>("-a"), const_cast<char*>("-s"),
                               const_cast<char*>("-screen 0 1024x768x24")};
    std::string self = Tolmera::GetExecutablePath();
    if (self.empty())
        self = argv[0];
    args.push_back(self.data());
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp("xvfb-run", args.data());
    std::cerr << "soak_updater: no DISPLAY and xvfb-run cannot be started: " << std::strerror(errno) << "\n";
    std::exit(2);
}

} // namespace

int main(int argc, char* argv[])
{
    using namespace Soak;

    int runs = 20;
    std::optional<std::uint64_t> seed;
    PlanLimits limits;
    bool fullDisk = true;
    for (int i = 1; i < argc; ++i)
    {
        const std::string option = argv[i];
        const bool hasValue = i + 1 < argc;
        if (option == "--no-full-disk")
            fullDisk = false;
        else if (option == "--runs" && hasValue)
            runs = std::atoi(argv[++i]);
        else if (option == "--seed" && hasValue)
        {
            std::uint64_t value = 0;
            if (!ParseSeed(argv[++i], value))
                return Usage();
            seed = value;
        }
        else if (option == "--min-mib" && hasValue)
            limits.minBytes = static_cast<std::int64_t>(std::atof(argv[++i]) * (1 << 20));
        else if (option == "--max-mib" && hasValue)
            limits.maxBytes = static_cast<std::int64_t>(std::atof(argv[++i]) * (1 << 20));
        else
            return Usage();
    }
    if (runs < 1 || limits.minBytes < 1 || limits.maxBytes < limits.minBytes)
        return Usage();
    EnsureDisplay(argc, argv);

    ::signal(SIGPIPE, SIG_IGN);
    struct sigaction stop = {};
    stop.sa_handler = OnStop;
    ::sigaction(SIGINT, &stop, nullptr);
    ::sigaction(SIGTERM, &stop, nullptr);

    if (!seed)
        seed = NextSeed(static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));

    std::string fullDiskNote;
    if (!fullDisk)
        fullDiskNote = "switched off (--no-full-disk)";
    else if (!FullDisk::Allowed(fullDiskNote))
        std::cout << "soak: " << fullDiskNote << "; the full-disk fault is skipped\n";
    limits.fullDisk = fullDiskNote.empty();

    try
    {
        // The environment is set before any thread starts.
        TestSupport::DownloadFolderGuard folder;
        TestSupport::PlatformSandbox sandbox;

        SoakSetup setup;
        setup.updater = UPDATER_PATH;
        setup.sampleProgram = SAMPLE_PROGRAM_PATH;
        setup.xClick = X_CLICK_PATH;
        setup.installRoot = sandbox.InstallRoot();
        setup.volumesFolder = sandbox.VolumesDir();
        setup.stop = &stopRequested;
        SoakRunner runner(setup);
        SoakTable table;

        std::cout << "soak: " << runs << " runs from seed " << SeedText(*seed) << " (products of "
                  << limits.minBytes / (1 << 20) << " to " << limits.maxBytes / (1 << 20) << " MiB)" << std::endl;
        std::uint64_t runSeed = *seed;
        for (int i = 1; i <= runs && !stopRequested; ++i, runSeed = NextSeed(runSeed))
        {
            const RunPlan plan = MakePlan(runSeed, limits);
            const RunResult result = runner.Run(plan);
            if (result.outcome == Outcome::Interrupted)
                break;
            table.Add(plan, result);
            static const char* const names[] = {"installed",      "installed after a restart",
                                                "Update failed.", "Install failed.",
                                                "start failure",  "FAILURE",
                                                "interrupted"};
            std::cout << "run " << i << "/" << runs << " seed " << SeedText(runSeed) << ": " << plan.Describe()
                      << " -> " << names[static_cast<int>(result.outcome)]
                      << (result.recovered ? ", then installed by a clean start" : "") << " (" << std::fixed
                      << std::setprecision(1) << result.seconds << " s)" << std::endl;
            if (result.outcome == Outcome::Failure)
                std::cout << "  FAILED seed " << SeedText(runSeed) << ": " << result.failure << std::endl;
        }
        table.Print(std::cout, *seed, fullDiskNote);
        if (stopRequested)
        {
            std::cout << "soak: stopped before its end\n";
            return 2;
        }
        return table.Failures() == 0 ? 0 : 1;
    }
    catch (const std::exception& e)
    {
        std::cerr << "soak: " << e.what() << std::endl;
        return 2;
    }
}
