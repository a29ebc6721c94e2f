#pragma once

#include "updatemanager/src/EventSource.h"
#include "updatemanager/src/ProductEvents.h"
#include "updatemanager/src/ProductKey.h"
#include "updatemanager/src/UpdateManager.h"
#include "updater/UpdaterPanel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <string>

namespace Tolmera::Updater
{

/// The "Auto Update" window and the owner of the update engine.
///
/// It registers the one product named on the command line (type "soft",
/// installed version "0.0", so the server's latest version is always
/// installed), starts its forced download, drives the manager's tick every
/// 50 ms and reacts to the product's state changes: interrupted or paused
/// downloads are resumed up to five times, an available installer is
/// installed silently, failures are shown, and a completed install asks for
/// the relaunch and ends the application. Its own decisions only set
/// `finished` (and `relaunchRequested`); the application ends at the end of
/// the timer callback, and the relaunch happens in main once the window and
/// its manager are gone.
///
/// Without a server the built-in resources server is reached over HTTPS; a
/// given server is passed to the manager unchanged. With an affinity every
/// resources request carries one extra header holding it.
///
/// Everything runs on the JUCE message thread.
class UpdaterWindow : public juce::DocumentWindow,
                      public IEventListener<UpdateManager::ProductChangedEvent>,
                      public juce::Timer
{
public:
    /// The hidden second window ("Log window"); its close button hides it.
    class SecondaryWindow : public juce::DocumentWindow
    {
    public:
        using juce::DocumentWindow::DocumentWindow;
        void closeButtonPressed() override;
    };

    /// Builds the panel, the hidden log window and the update manager; the
    /// window is on the desktop but not yet visible. An empty server means
    /// the built-in one.
    UpdaterWindow(const std::string& sku, const std::string& server, const std::string& affinity);
    ~UpdaterWindow() override;

    /// Registers the product (asking the server, synchronously), starts its
    /// forced download, shows the window on top and starts the timer. Ends
    /// the process with status 1 when the product cannot be updated: missing
    /// after registration, in state "unknown", "latest update doesn't
    /// support this OS" or "error", or when the download does not start.
    virtual void Start();

    /// Stops the timer and stops listening to the manager.
    virtual void Stop();

    /// The reaction to a state change of the product (the event's key is
    /// not consulted: the window always looks at its own product).
    void OnEvent(const UpdateManager::ProductChangedEvent& event) override;

    /// The manager's tick, the progress shown, and the end of the
    /// application once the window has decided so.
    void timerCallback() override;

    /// The title bar's close button, "Quit", and the window's own decision
    /// to end: quits the application.
    void closeButtonPressed() override;

    /// "Launch Installer": asks the server again and opens the installer for
    /// the user; the window then no longer stays on top.
    void OnLaunchInstaller();

    /// The server the manager is given: the built-in one over HTTPS when
    /// `server` is empty, else `server` unchanged.
    static std::string ServerFor(const std::string& server);

    /// Whether the product is to be started again after exit.
    bool RelaunchRequested() const { return relaunchRequested; }

    /// Whether the window has decided to end the application.
    bool IsFinished() const { return finished; }

    bool InstallLaunched() const { return installLaunched; }
    int RetryCount() const { return retryCount; }
    UpdaterPanel& Panel() { return panel; }
    SecondaryWindow& LogWindow() { return logWindow; }
    UpdateManager::UpdateManager& Manager() { return manager; }

private:
    /// "Install failed." with the two buttons in place of the bar.
    void ShowInstallFailed();
    /// The reaction to a product that is no longer in the catalogue.
    void ProductMissing();
    void Unsubscribe();

    UpdaterPanel panel;
    SecondaryWindow logWindow;
    UpdateManager::UpdateManager manager;
    bool finished = false;
    UpdateManager::ProductKey productKey;
    bool relaunchRequested = false;
    bool installLaunched = false;
    int retryCount = 0;
};

} // namespace Tolmera::Updater
