#pragma once

#include "basictools/CSingleton.h"
#include "updatemanager/src/transfer/InstallRing.h"

#include <atomic>
#include <string>
#include <thread>

namespace Tolmera::UpdateManager
{

class Installer;

/// Runs installs and uninstalls on a worker thread of its own.
///
/// The message thread pushes records (state 10 "install in progress" or 13
/// "uninstall in progress") onto the request ring and pops them from the
/// finished ring once done; each ring holds at most 32 records and a push
/// onto a full ring is dropped. The rings hold plain pointers: a record must
/// stay alive until it is popped back or the singleton is destroyed.
///
/// The worker sleeps 500 ms whenever it has nothing to do. Destroying the
/// singleton (CSingleton<InstallThread>::Destroy) sets the stop flag and
/// joins the worker: the record in hand is finished first, records still
/// waiting are not run.
class InstallThread : public CSingleton<InstallThread>
{
public:
    static constexpr std::size_t RingSlots = 33;

    InstallThread();
    ~InstallThread() override;

    /// Message thread only. Creates the singleton when needed and queues
    /// the record (nothing for null).
    static void PushRequest(Installer* installer);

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
    std::thread _worker;
};

} // namespace Tolmera::UpdateManager
