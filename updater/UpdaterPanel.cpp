/*
 * Builds the updater's window content and passes clicks on its two buttons to the callbacks given
 * at construction. The progress bar reads the shared `progress` field itself, so SetProgress only
 * stores a value. ShowButtons swaps the bar for the buttons, and resized places all four children
 * from the panel's current size.
 */
#include "updater/UpdaterPanel.h"

#include <utility>

namespace Tolmera::Updater
{

UpdaterPanel::UpdaterPanel(const juce::String& name, Callback launchInstaller, Callback quit)
    : juce::Component(name),
      message("message", juce::String()),
      progressBar(progress),
      launchInstallerButton("Launch Installer"),
      quitButton("Quit"),
      onLaunchInstaller(std::move(launchInstaller)),
      onQuit(std::move(quit))
{
    message.setJustificationType(juce::Justification::centred);
    addAndMakeVisible(message);
    addAndMakeVisible(progressBar);

    SetUpButton(launchInstallerButton);
    SetUpButton(quitButton);
}

UpdaterPanel::~UpdaterPanel()
{
    launchInstallerButton.removeListener(this);
    quitButton.removeListener(this);
}

void UpdaterPanel::SetUpButton(juce::TextButton& button)
{
    button.addListener(this);
    button.setColour(juce::TextButton::buttonColourId, juce::Colour(0xff47464d));
    button.setColour(juce::TextButton::textColourOffId, juce::Colour(0xffffffff));
    button.setColour(juce::TextButton::textColourOnId, juce::Colour(0xffffffff));
    // addChildComponent adds the button hidden; only ShowButtons(true) makes it visible.
    addChildComponent(button);
}

void UpdaterPanel::SetMessage(const std::string& text)
{
    message.setText(juce::String(text.data(), text.size()), juce::sendNotificationAsync);
}

void UpdaterPanel::SetProgress(double value)
{
    // No repaint is asked for here; the bar polls the referenced double on its own timer and picks
    // up the new value.
    progress = value;
}

void UpdaterPanel::ShowButtons(bool show)
{
    progressBar.setVisible(!show);
    launchInstallerButton.setVisible(show);
    quitButton.setVisible(show);
}

double UpdaterPanel::Progress() const
{
    return progress;
}

juce::Label& UpdaterPanel::Message()
{
    return message;
}

juce::ProgressBar& UpdaterPanel::Bar()
{
    return progressBar;
}

juce::TextButton& UpdaterPanel::LaunchInstallerButton()
{
    return launchInstallerButton;
}

juce::TextButton& UpdaterPanel::QuitButton()
{
    return quitButton;
}

void UpdaterPanel::resized()
{
    const int w = getWidth();
    const int h = getHeight();
    // d = min(h / 2, 40): for the 120-pixel-high panel h / 2 = 60, so d = 40 and the bar sits at y
    // = 120 - 25 - 40 = 55.
    const int barHeight = h / 2 <= 40 ? h / 2 : 40;

    message.setFont(juce::Font(20.0f, juce::Font::plain));
    message.setBounds(0, 0, w, h / 2);
    progressBar.setBounds(25, h - 25 - barHeight, w - 50, barHeight);
    // For w = 500 the buttons start at x = 70 and x = 320, both at y = 65, each centred on a
    // quarter of the width.
    launchInstallerButton.setBounds(w / 4 - 55, h - 55, 110, 30);
    quitButton.setBounds(3 * w / 4 - 55, h - 55, 110, 30);
}

void UpdaterPanel::buttonClicked(juce::Button* button)
{
    if (button == &launchInstallerButton)
    {
        // An empty callback makes the click do nothing.
        if (onLaunchInstaller)
            onLaunchInstaller();
    }
    else if (button == &quitButton)
    {
        if (onQuit)
            onQuit();
    }
}

void UpdaterPanel::buttonStateChanged(juce::Button* /*button*/) {}

} // namespace Tolmera::Updater
