/*
 * Runs one plan end to end: it builds the product, serves its description and installer from the
 * loopback origin behind the fault relay, and starts the updater. It may kill the updater and
 * start it again, then judges the result from outside by the relaunch record, the installed files,
 * the exit status and any confirm file. Start owns one updater and a helper that clicks the
 * failure dialog, and its watch loop polls the disk and the relay to time verification, extraction
 * and relaunch kills. The relay's hooks fire description and download kills through the same
 * shared KillSwitch. A reported failure is followed by a clean start that must install.
 */
#include "tests/soak/SoakRunner.h"

#include "tests/soak/ChildProcess.h"
#include "tests/soak/FullDisk.h"
#include "tests/support/TempDir.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace Soak
{

namespace
{

const std::string Sku = "soak-product";
const std::string Version = "1.2.0";
constexpr double MiB = 1 << 20;

bool Exists(const std::string& path)
{
    struct stat st = {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> Lines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The last bytes of a file, for a failure report.
std::string Tail(const std::string& path, std::size_t bytes = 600)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    const std::string text = out.str();
    // Keeps the last 600 bytes after a leading "...", so a 1000-byte log yields "..." and bytes
    // 400 onward.
    return text.size() > bytes ? "..." + text.substr(text.size() - bytes) : text;
}

std::size_t EntriesIn(const std::string& folder)
{
    std::error_code ec;
    std::size_t count = 0;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        ++count;
    return count;
}

std::string Join(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += (text.empty() ? "[" : ", [") + line + "]";
    return text.empty() ? "nothing" : text;
}

// The kill -9 of the updater in hand, fired from the relay's threads or the
// watch loop, at most once a run.
class KillSwitch
{
public:
    void Arm(ChildProcess* process)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _process = process;
    }
    void Disarm() { Arm(nullptr); }
    // Fires at most once, since _fired stays set after a successful Kill; a disarmed switch with
    // no process does nothing, so a late hook cannot reach the next process.
    void Fire()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_process && !_fired && _process->Kill())
            _fired = true;
    }
    bool Fired() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _fired;
    }

private:
    // Mutable so that the const Fired can lock; it guards both fields against the relay's threads.
    mutable std::mutex _mutex;
    ChildProcess* _process = nullptr;
    bool _fired = false;
};

} // namespace

/// What the watch loop looks for before it fires a kill of its own (the
/// relay fires the kills during the description and the download).
struct SoakRunner::Watch
{
    KillPhase phase = KillPhase::None;
    int delayMs = 0;
    std::string installFolder;
    std::string installer;
    std::size_t volumesAtStart = 0;
    // The confirm file has been seen; the relaunch kill then waits for the installer to vanish.
    bool sawConfirm = false;
    // Set once the phase's trigger is seen; the kill fires on the first poll past it.
    std::optional<Clock::time_point> due;
    std::shared_ptr<KillSwitch> kill;
};

struct SoakRunner::Attempt
{
    int status = 0;
    bool timedOut = false;
    bool interrupted = false;
    // True only when the switch fired and the status shows SIGKILL.
    bool killedByUs = false;
    bool pressedQuit = false;
    // Only this attempt's requests, taken as the difference of the relay's running count.
    int installerConnections = 0;
};

// The relay forwards to the loopback origin's port.
SoakRunner::SoakRunner(const SoakSetup& setup) : _setup(setup), _proxy(_origin.Port()) {}

SoakRunner::Attempt SoakRunner::Start(const std::vector<std::string>& argv, const std::string& work, int limitMs,
                                      Watch* watch)
{
    Attempt attempt;
    const int connectionsBefore = _proxy.GetStats().installerConnections;
    const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    {
        // The sample program writes its arguments to relaunched.txt in the work folder, which Run
        // reads as the relaunch record.
        ChildProcess updater(argv, {{"SAMPLE_PROGRAM_OUT", work + "/relaunched.txt"}}, work + "/updater.out",
                             work + "/updater.err");
        if (watch)
            watch->kill->Arm(&updater);
        // Presses "Quit" when, and only when, a failed install shows its buttons.
        ChildProcess quit({_setup.xClick, "Auto Update", "329", "127", "47464d", std::to_string(limitMs)}, {},
                          work + "/x_click.out", work + "/x_click.err");

        // Polls until the updater ends, the soak is stopped or the deadline passes, sleeping 2 ms
        // a round, or 250 µs while aiming at the relaunch.
        while (!updater.Ended())
        {
            if (_setup.stop && *_setup.stop)
            {
                attempt.interrupted = true;
                break;
            }
            if (Clock::now() > deadline)
            {
                attempt.timedOut = true;
                break;
            }
            if (watch && watch->phase != KillPhase::None && !watch->kill->Fired())
            {
                const auto now = Clock::now();
                if (!watch->due)
                {
                    // Each phase sets the due time once its trigger appears; Description and
                    // Download kills come from the relay hooks instead.
                    switch (watch->phase)
                    {
                    case KillPhase::Verification:
                        if (_proxy.LastInstallerByte() != Clock::time_point{})
                            watch->due = _proxy.LastInstallerByte() + std::chrono::milliseconds(watch->delayMs);
                        break;
                    case KillPhase::Extraction:
                        // The install counts as begun when the install folder appears or the
                        // volumes folder gains or loses an entry.
                        if (Exists(watch->installFolder) ||
                            (!_setup.volumesFolder.empty() && EntriesIn(_setup.volumesFolder) != watch->volumesAtStart))
                            watch->due = now + std::chrono::milliseconds(watch->delayMs);
                        break;
                    case KillPhase::Relaunch:
                        // The installer goes once the install is complete.
                        if (Exists(watch->installer + ".confirm"))
                            watch->sawConfirm = true;
                        else if (watch->sawConfirm && !Exists(watch->installer))
                            watch->due = now + std::chrono::milliseconds(watch->delayMs);
                        break;
                    default:
                        break;
                    }
                }
                if (watch->due && now >= *watch->due)
                    watch->kill->Fire();
            }
            // The relaunch leaves a window of a few milliseconds to aim at.
            const bool aiming = watch && watch->phase == KillPhase::Relaunch && watch->sawConfirm;
            std::this_thread::sleep_for(std::chrono::microseconds(aiming ? 250 : 2000));
        }
        if (watch)
            watch->kill->Disarm();
        updater.KillGroup();
        attempt.status = updater.Status();
        // A timeout is excluded, so a hung updater is judged as hung even when the switch had
        // fired.
        attempt.killedByUs = watch && watch->kill->Fired() && WIFSIGNALED(attempt.status) &&
                             WTERMSIG(attempt.status) == SIGKILL && !attempt.timedOut;
        // The click comes first and the updater quits after it.
        for (int i = 0; i < 25 && !quit.Ended(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // The clicker gets up to 25 waits of 2 ms first, and only its exit 0 counts as Quit
        // pressed.
        attempt.pressedQuit = quit.Ended() && WIFEXITED(quit.Status()) && WEXITSTATUS(quit.Status()) == 0;
    }
    attempt.installerConnections = _proxy.GetStats().installerConnections - connectionsBefore;
    return attempt;
}

RunResult SoakRunner::Run(const RunPlan& plan)
{
    const auto started = Clock::now();
    RunResult result;
    TestSupport::TempDir work;

    std::mt19937_64 random(plan.productSeed);
    // SeedText is "0x" plus 16 digits, so substr(10) keeps the last 8: seed 0x0123456789abcdef
    // gives "Soak Product-89abcdef".
    const std::string folder = "Soak Product-" + SeedText(plan.seed).substr(10);
    const SoakProduct product =
        SoakProduct::Make(plan.kind, random, plan.bytes, plan.files, folder, _setup.sampleProgram, work.Path());
    const std::string installerName = product.InstallerName(Sku + "-" + Version);
    const std::string installer = _setup.downloadFolder + "/" + installerName;
    const std::string installFolder = product.InstallFolder(_setup.downloadFolder, _setup.installRoot);
    const std::string program = installFolder + "/" + SoakProduct::ProgramName;
    const std::string record = work / "relaunched.txt";

    // The description points the installer at the relay's URL and announces the real size and MD5,
    // so the download goes through the faults.
    _origin.ServeBody(
        "/api/resources/soft/" + Sku + "/mac/latest",
        "{\"resources\": [{\"product_sku\": \"" + Sku + "\", \"name\": \"" + Sku + "\", \"version\": \"" + Version +
            "\", \"permalink\": \"" + _proxy.BaseUrl() + "/downloads/" + installerName +
            "\", \"size\": " + std::to_string(product.InstallerSize()) + ", \"checksum\": \"" + product.InstallerMd5() +
            "\", \"links\": {\"product_page\": {\"href\": \"http://127.0.0.1/products/" + Sku + "\"}}}]}");
    TestSupport::LoopbackServer::Reply file;
    file.file = product.InstallerPath();
    file.headers.push_back({"Content-Type", "application/octet-stream"});
    _origin.Serve("/downloads/" + installerName, file);

    // argv[6] is the program, and expected starts at index 6, so the program path is the first
    // recorded argument.
    std::vector<std::string> argv = {_setup.updater, "--product-sku", Sku, "--server", _proxy.BaseUrl(), "--", program};
    argv.insert(argv.end(), plan.arguments.begin(), plan.arguments.end());
    // Each argument arrives with the double quotes the updater put around it.
    std::vector<std::string> expected;
    for (std::size_t i = 6; i < argv.size(); ++i)
        expected.push_back("\"" + argv[i] + "\"");

    // What the download folder must hold for the whole update.
    const std::int64_t needed =
        product.InstallerSize() + (plan.kind == SoakProduct::Kind::Zip ? product.ContentBytes() : 0) + (256 << 10);
    std::optional<FullDisk> disk;
    if (plan.fullDisk)
    {
        // needed covers the installer, a zip's unpacked content and 256 KiB, because an image
        // installs outside this folder; a 10 MiB zip installer with 12 MiB of content needs 22.25
        // MiB, and factor 0.5 mounts about 11.1 MiB.
        disk.emplace(_setup.downloadFolder, static_cast<std::int64_t>(static_cast<double>(needed) * plan.diskFactor));
        result.fullDisk = true;
    }

    // A shared_ptr because the relay's callbacks keep their own copy.
    auto kill = std::make_shared<KillSwitch>();
    FaultProxy::Script script;
    script.installerFaults = plan.faults;
    script.descriptionFault = plan.descriptionFault;
    script.description = plan.description;
    if (plan.kill == KillPhase::Description)
    {
        script.holdDescriptionAt = plan.killAt;
        script.onDescriptionHeld = [kill] { kill->Fire(); };
    }
    if (plan.kill == KillPhase::Download)
    {
        // The notice comes at killAt times the installer size: 0.4 of 5,000,000 bytes is byte
        // 2,000,000.
        script.notifyAtFilePosition =
            static_cast<std::int64_t>(plan.killAt * static_cast<double>(product.InstallerSize()));
        script.onFilePosition = [kill] { kill->Fire(); };
    }
    _proxy.SetScript(script);

    Watch watch;
    watch.phase = plan.kill;
    watch.kill = kill;
    watch.installFolder = installFolder;
    watch.installer = installer;
    watch.volumesAtStart = _setup.volumesFolder.empty() ? 0 : EntriesIn(_setup.volumesFolder);
    // About how long each phase lasts here, so the kill lands inside it.
    const double mib = static_cast<double>(product.InstallerSize()) / MiB;
    switch (plan.kill)
    {
    case KillPhase::Verification:
        // Delays scale with installer size: killDelay 0.5 on 8 MiB gives 0.5 × (2 + 20) = 11 ms.
        watch.delayMs = static_cast<int>(plan.killDelay * (2 + 2.5 * mib));
        break;
    case KillPhase::Extraction:
        // Five ms plus 5 ms per MiB, so killDelay 0.5 on 8 MiB gives 22 ms.
        watch.delayMs = static_cast<int>(plan.killDelay * (5 + 5 * mib));
        break;
    // Between the installer's removal and the exec of the product lie only
    // the window's close and the threads' joins: about 10 ms.
    case KillPhase::Relaunch:
        watch.delayMs = static_cast<int>(plan.killDelay * 6);
        break;
    default:
        break;
    }

    int longStalls = 0;
    for (const auto& fault : plan.faults)
        longStalls += fault.kind == FaultProxy::FaultKind::Stall && fault.stallMs >= FaultProxy::LongStallMs;
    if (plan.descriptionFault && plan.description.kind == FaultProxy::FaultKind::Stall)
        ++longStalls;
    // A 30 s base, 13 s per long stall and 0.5 s per MiB: 8 MiB with one long stall gives 47000
    // ms; any description stall counts as long.
    const int limitMs = 30000 + 13000 * longStalls + static_cast<int>(500 * mib);

    auto fail = [&](const std::string& why) {
        result.outcome = Outcome::Failure;
        result.failure = why + "\n    updater stdout: " + Tail(work / "updater.out") +
                         "\n    updater stderr: " + Tail(work / "updater.err");
    };

    Attempt attempt = Start(argv, work.Path(), limitMs, &watch);
    ++result.starts;
    // Only a kill that landed leads to the restart; clearing the hooks and the old record judges
    // the second attempt on its own.
    if (attempt.killedByUs)
    {
        // A user starts it again; the faults not used yet go on.
        result.killed = plan.kill;
        _proxy.ClearHooks();
        fs::remove(record);
        attempt = Start(argv, work.Path(), limitMs, nullptr);
        ++result.starts;
    }
    result.faults = _proxy.GetStats();

    // The branch order decides the outcome: stop, hang and signal come before any relaunch check.
    const bool relaunched = Exists(record);
    if (attempt.interrupted)
    {
        result.outcome = Outcome::Interrupted;
    }
    else if (attempt.timedOut)
    {
        fail("hung past its limit of " + std::to_string(limitMs / 1000) + " s");
    }
    else if (WIFSIGNALED(attempt.status))
    {
        fail("ended by " + DescribeStatus(attempt.status));
    }
    else if (relaunched)
    {
        // A relaunch must follow a byte-exact install, carry the expected arguments in order, and
        // end with 0.
        const std::vector<std::string> lines = Lines(record);
        const std::string difference = product.CheckInstalled(installFolder);
        if (!difference.empty())
            fail("relaunched an install that is not the archive's: " + difference);
        else if (lines != expected)
            fail("relaunched with " + Join(lines) + " instead of " + Join(expected));
        else if (WEXITSTATUS(attempt.status) != 0)
            fail("the relaunched program ended with " + DescribeStatus(attempt.status));
        else
            result.outcome = result.starts > 1 ? Outcome::InstalledAfterRestart : Outcome::Installed;
    }
    else if (WEXITSTATUS(attempt.status) == 0)
    {
        // Ending 0 without a relaunch is a reported failure: InstallFailed when Quit was pressed,
        // UpdateFailed otherwise.
        result.outcome = attempt.pressedQuit ? Outcome::InstallFailed : Outcome::UpdateFailed;
    }
    else if (WEXITSTATUS(attempt.status) == 1 && attempt.installerConnections == 0)
    {
        // Exit 1 before any installer request counts as a failure to start.
        result.outcome = Outcome::StartFailed;
    }
    else
    {
        fail("ended with " + DescribeStatus(attempt.status) + " and no relaunch after " +
             std::to_string(attempt.installerConnections) + " installer request(s)");
    }

    // Only these three outcomes go on to the confirm check and the clean start.
    const bool reported = result.outcome == Outcome::UpdateFailed || result.outcome == Outcome::InstallFailed ||
                          result.outcome == Outcome::StartFailed;
    if (reported)
    {
        // A confirm file left behind must vouch only for the bytes beside it
        // (an earlier run's may stay, for that run's product).
        if (Exists(installer + ".confirm"))
        {
            std::string checksum;
            std::string size;
            try
            {
                boost::property_tree::ptree confirm;
                boost::property_tree::read_json(installer + ".confirm", confirm);
                checksum = confirm.get<std::string>("checksum", "");
                size = confirm.get<std::string>("size", "");
            }
            catch (const std::exception&)
            {
            }
            std::error_code ec;
            const auto onDisk = fs::file_size(installer, ec);
            // Fields that are missing or cannot be parsed stay empty and mismatch, so such a
            // confirm file fails as well.
            if (ec || checksum != Md5OfFile(installer) || size != std::to_string(onDisk))
                fail("the confirm file left vouches for an installer that is not the one beside it");
        }
    }
    if (reported && result.outcome != Outcome::Failure)
    {
        // The user frees space and starts again: the folder as it was left
        // must serve the next update.
        if (disk)
            disk->Grow(needed * 3 + (16 << 20));
        // The disk grows to three times the need plus 16 MiB (22.25 MiB gives 82.75 MiB), and an
        // empty script runs the start without faults or kills.
        _proxy.SetScript({});
        fs::remove(record);
        const Attempt again = Start(argv, work.Path(), limitMs, nullptr);
        const std::string difference = product.CheckInstalled(installFolder);
        if (again.interrupted)
            result.outcome = Outcome::Interrupted;
        else if (again.timedOut || !WIFEXITED(again.status) || WEXITSTATUS(again.status) != 0 || !Exists(record) ||
                 Lines(record) != expected || !difference.empty())
            fail("after the reported failure a clean start did not install (" +
                 (again.timedOut ? std::string("hung") : DescribeStatus(again.status)) +
                 (Exists(record) ? ", relaunched" : ", no relaunch") +
                 (difference.empty() ? std::string() : ", " + difference) + ")");
        else
            result.recovered = true;
    }

    std::error_code ec;
    // Errors are ignored; only the install folder goes, and the installer and any confirm file
    // stay in the download folder.
    fs::remove_all(installFolder, ec);
    result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return result;
}

} // namespace Soak
