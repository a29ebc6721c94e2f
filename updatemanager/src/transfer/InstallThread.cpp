#include "updatemanager/src/transfer/InstallThread.h"

#include "basictools/CLog.h"
#include "basictools/Paths.h"
#include "updatemanager/src/transfer/Installer.h"
#include "updatemanager/src/transfer/PrivilegedHelper.h"
#include "updatemanager/src/transfer/ShellQuote.h"

#include <chrono>

namespace Tolmera::UpdateManager
{

namespace
{

const char* const Category = LogCategory::Install;

/// The longest idle wait; a push or a stop ends it sooner.
constexpr std::chrono::milliseconds IdleWait(500);

} // namespace

InstallThread::InstallThread() : _worker([this] { Run(); }) {}

InstallThread::~InstallThread()
{
    _stop.store(true);
    _wake.Notify();
    if (_worker.joinable())
        _worker.join();
}

bool InstallThread::PushRequest(Installer* installer)
{
    InstallThread* self = Instance();
    if (!installer || !self->_requests.Push(installer))
        return false;
    self->_wake.Notify();
    return true;
}

bool InstallThread::HasFinished() const
{
    return _finished.HasEntry();
}

Installer* InstallThread::PopFinished()
{
    Installer* installer = nullptr;
    return _finished.Pop(installer) ? installer : nullptr;
}

std::string InstallThread::UninstallCommand(const std::string& uninstallerPath)
{
    return "sh " + ShellQuote(StripEnclosingQuotes(uninstallerPath));
}

void InstallThread::Run()
{
    Logger().Log(Category, LogLevel::Info, "Start install thread");
    for (;;)
    {
        // The ticket is taken before looking at the stop flag and the ring:
        // a push or a stop after this point ends the wait below at once.
        const WakeSignal::Ticket ticket = _wake.Arm();
        if (_stop.load())
            return;
        Installer* installer = nullptr;
        if (!_requests.Pop(installer))
        {
            _wake.Wait(ticket, IdleWait);
            continue;
        }
        if (!installer)
            continue;
        // Nothing may end the worker: a failed job is reported in its state.
        try
        {
            RunOne(*installer);
        }
        catch (const std::exception& e)
        {
            Logger().Log(Category, LogLevel::Error, "Failed to run installer: ", e.what());
        }
        catch (...)
        {
            Logger().Log(Category, LogLevel::Error, "Failed to run installer");
        }
        _finished.Push(installer);
    }
}

void InstallThread::RunOne(Installer& installer)
{
    const ProductState state = installer.GetState();
    if (state == ProductState::UninstallInProgress)
    {
        Logger().Log(Category, LogLevel::Info, "Open", installer.IsSilent() ? " silent" : "", " uninstaller ",
                     installer.GetUninstallerPath());
        if (RunPrivileged(UninstallCommand(installer.GetUninstallerPath())))
            installer.SetState(ProductState::UninstallComplete);
    }
    else if (state == ProductState::InstallInProgress)
    {
        installer.Install();
    }
}

} // namespace Tolmera::UpdateManager
