/*
 * Drives one product's forced update through the update manager and shows its course in the panel.
 * Start registers the product, starts the download, shows the window and starts a 50 ms timer.
 * From then on timerCallback ticks the manager and polls progress, while OnEvent reacts to state
 * changes by retrying, launching the install or marking failure. Decisions mostly set only
 * `finished`, and the end of the next tick quits through closeButtonPressed; a completed install
 * quits at once.
 */
#include "updater/UpdaterWindow.h"

#include "basictools/CLog.h"
#include "basictools/CSingleton.h"
#include "updatemanager/src/ProductDescriptor.h"
#include "updatemanager/src/ProductState.h"
#include "updatemanager/src/transfer/Cipher.h"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <map>
#include <stdexcept>

namespace Tolmera::Updater
{

using namespace Tolmera::UpdateManager;

namespace
{

const char* const Title = "Auto Update";
const char* const Downloading = "Downloading latest version...";
const char* const Installing = "Install in progress...";
const char* const UpdateFailed = "Update failed.";
const char* const InstallFailed = "Install failed.";

constexpr int PanelWidth = 500;
constexpr int PanelHeight = 120;
constexpr int TitleBarHeight = 46;
constexpr int TickMs = 50;
constexpr int MaxRetries = 5;
constexpr int RetryPauseMs = 200;

// The affinity header's name is kept out of the binary's readable texts.
constexpr auto AffinityHeaderName = TOLMERA_ENCIPHER("Res-Affinity");

// Deciphers the name into a stack buffer of exactly the enciphered length and builds the string
// from the whole buffer, so no terminating byte is expected.
std::string AffinityHeader()
{
    char name[AffinityHeaderName.length];
    DecipherBuffer(AffinityHeaderName.bytes, AffinityHeaderName.length, TOLMERA_BUILD_KEY, name);
    return std::string(name, sizeof(name));
}

} // namespace

std::string UpdaterWindow::ServerFor(const std::string& server)
{
    // The built-in server is a bare host name, which the manager would
    // request over plain HTTP; the installer it describes is run as root, so
    // it is reached over HTTPS. A server from the command line is the
    // caller's choice.
    return server.empty() ? "https://" + DefaultResourcesServer : server;
}

void UpdaterWindow::SecondaryWindow::closeButtonPressed()
{
    setVisible(false);
}

UpdaterWindow::UpdaterWindow(const std::string& sku, const std::string& server, const std::string& affinity)
    : juce::DocumentWindow(Title, juce::Colour(0xffd3d3d3), juce::DocumentWindow::closeButton, true),
      panel(
          "main", [this] { OnLaunchInstaller(); }, [this] { closeButtonPressed(); }),
      logWindow("Log window", juce::Colour(0xffffffff), juce::DocumentWindow::allButtons, true),
      manager(std::string(), ServerFor(server), PlatformMac, 0),
      productKey(sku, ResourceTypeSoft)
{
    if (!affinity.empty())
        manager.SetRequestHeaders(std::map<std::string, std::string>{{AffinityHeader(), affinity}});
}

UpdaterWindow::~UpdaterWindow()
{
    // The timer and the listener are removed in the destructor body, before the manager member is
    // destroyed, so no tick or event reaches a half-destroyed window.
    Unsubscribe();
    // The panel is a member, not owned by the window base.
    clearContentComponent();
}

void UpdaterWindow::Unsubscribe()
{
    stopTimer();
    manager.EventSource<ProductChangedEvent>::RemoveListener(this);
}

void UpdaterWindow::Stop()
{
    Unsubscribe();
}

void UpdaterWindow::Start()
{
    panel.setBounds(0, 0, PanelWidth, PanelHeight);
    setBackgroundColour(juce::Colour(0xfff7f7f7));
    // Each Start begins with a fresh budget of five resumes.
    retryCount = 0;

    manager.AddProduct(ProductDescriptor(productKey, productKey.first, "0.0", std::string()));
    // Registered only now: the first local computation's event is not wanted.
    manager.EventSource<ProductChangedEvent>::AddListener(this);

    try
    {
        // An out_of_range here means the product is missing right after registration; like an
        // unusable state, it ends the process before the window is ever shown.
        const int state = manager.GetProductInfo(productKey).installer.GetState();
        if (state == Unknown || state == OsNotSupported || state == Error)
        {
            Logger().Log(LogCategory::UpdateManager, LogLevel::Error, "Cannot update ", productKey.first, ": ",
                         StateToString(state));
            std::exit(1);
        }
        if (!manager.LaunchDownload(productKey, DownloadFlagForce))
            std::exit(1);
        panel.SetMessage(Downloading);
    }
    catch (const std::out_of_range&)
    {
        std::exit(1);
    }

    setUsingNativeTitleBar(false);
    setTitleBarHeight(TitleBarHeight);
    // The close button gets the default look-and-feel explicitly, so it is drawn as the updater's
    // frameless cross.
    if (juce::Button* close = getCloseButton())
        close->setLookAndFeel(&juce::LookAndFeel::getDefaultLookAndFeel());
    centreWithSize(PanelWidth, PanelHeight);
    setTitleBarTextCentred(true);
    setVisible(true);
    // Non-owning, because the panel is a member; this is why the destructor clears the content
    // component.
    setContentNonOwned(&panel, true);
    toFront(true);
    setAlwaysOnTop(true);

    startTimer(TickMs);
}

void UpdaterWindow::timerCallback()
{
    // A throwing tick does not return early: the state switch below still runs, and the check of
    // `finished` at the end quits.
    try
    {
        manager.Update();
        manager.ProcessFinishedInstalls();
    }
    catch (const std::exception& e)
    {
        // Nothing below can recover a tick that failed half-way; end
        // cleanly rather than let the exception take the process down.
        Logger().Log(LogCategory::UpdateManager, LogLevel::Error, "Update tick failed: ", e.what());
        panel.SetMessage(UpdateFailed);
        finished = true;
    }

    try
    {
        ProductEntry& entry = manager.GetProductInfo(productKey);
        switch (entry.installer.GetState())
        {
        case DownloadInProgress:
            panel.SetProgress(entry.downloader->GetProgress());
            break;
        case DownloadError:
        case Error:
            // Before any install an error ends the application; after one the user gets the two
            // buttons instead, and `finished` stays false.
            if (installLaunched)
                ShowInstallFailed();
            else
                finished = true;
            break;
        case InstallInProgress:
            // A negative installer progress is kept off the bar, which keeps the -1 set at launch
            // and so shows an empty bar.
            if (entry.installer.GetProgress() >= 0.0)
                panel.SetProgress(entry.installer.GetProgress());
            break;
        default:
            break;
        }
    }
    catch (const std::out_of_range&)
    {
        ProductMissing();
    }

    if (finished)
        closeButtonPressed();
}

void UpdaterWindow::OnEvent(const ProductChangedEvent& /*event*/)
{
    try
    {
        ProductEntry& entry = manager.GetProductInfo(productKey);
        const int state = entry.installer.GetState();
        switch (state)
        {
        case UpdateNeeded:
        case DownloadInProgress:
            retryCount = 0;
            panel.SetMessage(Downloading);
            panel.SetProgress(entry.downloader->GetProgress());
            break;

        case DownloadPaused:
        case DownloadInterrupted:
        {
            // Post-increment: interruptions 1 to 5 see n = 0 to 4 and resume after a 200 ms pause;
            // the sixth sees n = 5 and fails. A download that reports progress again resets the
            // count to 0 in the case above.
            const int n = retryCount++;
            if (n < MaxRetries)
            {
                manager.LaunchDownload(productKey, 0);
                juce::Thread::sleep(RetryPauseMs);
            }
            else
            {
                panel.SetProgress(0.0);
                panel.SetMessage(UpdateFailed);
                finished = true;
            }
            break;
        }

        case DownloadError:
        case Error:
            panel.SetProgress(0.0);
            if (installLaunched)
            {
                ShowInstallFailed();
            }
            else
            {
                panel.SetMessage(UpdateFailed);
                finished = true;
            }
            break;

        case InstallerAvailable:
            // The flag stops a second silent launch if the installer is reported available again,
            // and it later decides whether an error shows the buttons.
            if (!installLaunched)
            {
                installLaunched = true;
                manager.LaunchInstall(productKey, true, std::string(), std::string());
                panel.SetMessage(Installing);
                panel.SetProgress(-1.0);
            }
            break;

        case InstallInProgress:
            panel.SetMessage(Installing);
            if (entry.installer.GetProgress() >= 0.0)
                panel.SetProgress(entry.installer.GetProgress());
            break;

        case InstallComplete:
            // Removes the installer and its confirm file.
            manager.CancelDownload(productKey);
            relaunchRequested = true;
            finished = true;
            closeButtonPressed();
            break;

        default:
            // Any other state is only written to stdout; the window's course does not change.
            std::cout << "Update status not handled: " << state << std::flush;
            break;
        }
    }
    catch (const std::out_of_range&)
    {
        ProductMissing();
    }
}

void UpdaterWindow::ShowInstallFailed()
{
    panel.SetMessage(InstallFailed);
    panel.ShowButtons(true);
}

void UpdaterWindow::ProductMissing()
{
    std::cout << "Error: Product " << productKey.first << " not found" << std::flush;
    panel.SetMessage(UpdateFailed);
    finished = true;
}

void UpdaterWindow::OnLaunchInstaller()
{
    // The product is queried again before this interactive launch, which passes false where the
    // silent launch in OnEvent passes true. The window stops staying on top only when the launch
    // succeeded, so the installer is not kept behind it.
    manager.UpdateProduct(productKey);
    if (manager.LaunchInstall(productKey, false, std::string(), std::string()))
        setAlwaysOnTop(false);
}

void UpdaterWindow::closeButtonPressed()
{
    // Every way out ends here: the title bar's cross, Quit, a completed install and any path that
    // set `finished`.
    juce::JUCEApplicationBase::quit();
}

} // namespace Tolmera::Updater
