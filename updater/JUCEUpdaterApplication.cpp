/*
 * Hosts the updater in JUCE's application lifecycle. initialise checks the command line and the
 * display, then builds the look-and-feel and the window. shutdown copies the window's relaunch
 * choice into the shared flag before deleting the window. main reads that flag together with
 * RelaunchArguments after JUCE's loop ends.
 */
#include "updater/JUCEUpdaterApplication.h"

#include "updater/CommandLine.h"
#include "updater/Relaunch.h"

#include <cstdlib>
#include <iostream>

namespace Tolmera::Updater
{

JUCEUpdaterApplication::JUCEUpdaterApplication() = default;

JUCEUpdaterApplication::~JUCEUpdaterApplication()
{
    lookAndFeel.reset();
    window.reset();
}

const juce::String JUCEUpdaterApplication::getApplicationName()
{
    return "Updater";
}

const juce::String JUCEUpdaterApplication::getApplicationVersion()
{
    return "2.0.1.1117";
}

bool JUCEUpdaterApplication::moreThanOneInstanceAllowed()
{
    return true;
}

void JUCEUpdaterApplication::initialise(const juce::String& /*commandLineParameters*/)
{
    // JUCE's array is used instead of the single string because it keeps the arguments apart.
    CommandLine commandLine;
    if (!commandLine.Parse(juce::JUCEApplicationBase::getCommandLineParameterArray()))
    {
        CommandLine::PrintUsage(std::cout);
        // Exits before any window or look-and-feel exists, so there is nothing to tear down.
        std::exit(1);
    }
    // Stored even when the display check then fails, though main never runs a relaunch after an
    // exit.
    RelaunchArguments = commandLine.RelaunchArguments();

    // Without a display JUCE cannot place the window and would crash.
    if (!HasDisplay())
    {
        std::cerr << "updater: cannot open the X display (is DISPLAY set?); the update window cannot be shown"
                  << std::endl;
        std::exit(1);
    }

    lookAndFeel = std::make_unique<UpdaterLookAndFeel>();
    juce::LookAndFeel::setDefaultLookAndFeel(lookAndFeel.get());

    // The window gets the options as parsed; Server and Affinity may be empty.
    window = std::make_unique<UpdaterWindow>(commandLine.Sku(), commandLine.Server(), commandLine.Affinity());
    window->Start();
}

void JUCEUpdaterApplication::shutdown()
{
    if (window)
    {
        // Read before reset, since the flag goes with the window.
        RelaunchOnExit = window->RelaunchRequested();
        window.reset();
    }
    // JUCE must not keep pointing at the look-and-feel that the destructor deletes.
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
}

// Instances run side by side, so nothing is forwarded between them.
void JUCEUpdaterApplication::anotherInstanceStarted(const juce::String& /*commandLine*/) {}

juce::JUCEApplicationBase* juce_CreateApplication()
{
    // JUCE owns the application and deletes it after shutdown.
    return std::make_unique<JUCEUpdaterApplication>().release();
}

bool HasDisplay()
{
    // No primary display means JUCE found no screen at all.
    return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
}

} // namespace Tolmera::Updater
