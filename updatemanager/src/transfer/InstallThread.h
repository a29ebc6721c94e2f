#pragma once

#include "basictools/CSingleton.h"
#include "updatemanager/src/transfer/InstallRing.h"
#include "updatemanager/src/transfer/WakeSignal.h"

#include <atomic>
#include <string>
#include <thread>

namespace Tolmera::UpdateManager
{

class Installer;

/// Runs installs and uninstalls on a worker thread of its own.
///
/// The message thread pushes records (in InstallInProgress or
/// UninstallInProgress) onto the request ring and pops them from the
/// finished ring once done; each ring holds at most 32 records. A push onto
/// a full request ring is refused, and the caller keeps the record to push
/// it again later; a full finished ring drops the record. The rings hold
/// plain pointers: a record must stay alive until it is popped back or the
/// singleton is destroyed.
///
/// The worker waits up to 500 ms at a time when it has nothing to do; a push
/// or a stop ends that wait at once. Neither the push nor the wake-up takes
/// a lock, so the pushing thread never blocks. Destroying the singleton
/// (CSingleton<InstallThread>::Destroy) sets the stop flag and joins the
/// worker: the record in hand is finished first, records still waiting are
/// not run.
class InstallThread : public CSingleton<InstallThread>
{
public:
    static constexpr std::size_t RingSlots = 33;

    InstallThread();
    ~InstallThread() override;

    /// Message thread only. Creates the singleton when needed and queues
    /// the record, waking the worker. False when nothing was queued: a null
    /// record, or a full request ring (the record is then not the install
    /// thread's, and the caller may push it again later).
    static bool PushRequest(Installer* installer);

    /// Message thread only.
    bool HasFinished() const;
    /// Message thread only: the oldest finished record, or null.
    Installer* PopFinished();

    /// The command that runs an uninstaller: "sh " + the path quoted for the
    /// shell (one pair of enclosing double quotes in the stored path is not
    /// part of it).
    static std::string UninstallCommand(const std::string& uninstallerPath);

private:
    void Run();
    void RunOne(Installer& installer);

    std::atomic<bool> _stop{false};
    InstallRing<Installer*, RingSlots> _requests;
    InstallRing<Installer*, RingSlots> _finished;
    WakeSignal _wake; ///< a push or the stop ends the worker's idle wait
    std::thread _worker;
};

} // namespace Tolmera::UpdateManager
