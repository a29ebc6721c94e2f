#pragma once

#include "updater/UpdaterLookAndFeel.h"
#include "updater/UpdaterWindow.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace Tolmera::Updater
{

/// The updater as a JUCE application.
///
/// initialise reads the command line (the process arguments after the
/// program path), prints the two usage lines and ends the process with
/// status 1 when it is not accepted, or with a message on standard error and
/// status 1 when there is no display to show the window on; otherwise it
/// installs UpdaterLookAndFeel as JUCE's default look-and-feel (before the
/// window, whose title bar and close button come from it), creates the
/// window and starts it. The relaunch arguments go to RelaunchArguments.
///
/// shutdown keeps the window's relaunch flag in RelaunchOnExit and deletes
/// the window, which stops the install thread and every download; main then
/// relaunches the product.
class JUCEUpdaterApplication : public juce::JUCEApplication
{
public:
    JUCEUpdaterApplication();
    ~JUCEUpdaterApplication() override;

    const juce::String getApplicationName() override;    ///< "Updater"
    const juce::String getApplicationVersion() override; ///< "2.0.1.1117"
    bool moreThanOneInstanceAllowed() override;          ///< true: no single-instance check
    void initialise(const juce::String& commandLineParameters) override;
    void shutdown() override;
    void anotherInstanceStarted(const juce::String& commandLine) override;

private:
    std::unique_ptr<UpdaterWindow> window;
    std::unique_ptr<UpdaterLookAndFeel> lookAndFeel;
};

/// JUCE's application factory: a new JUCEUpdaterApplication, owned by JUCE.
juce::JUCEApplicationBase* juce_CreateApplication();

/// Whether JUCE found a display to put windows on.
bool HasDisplay();

} // namespace Tolmera::Updater
