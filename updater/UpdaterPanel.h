#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <string>

namespace Tolmera::Updater
{

/// The content of the updater's window: a one-line message, a progress bar
/// and, after a failed install, the buttons "Launch Installer" and "Quit".
///
/// Layout for a panel of W x H pixels (integer divisions):
///   message                 (0, 0, W, H / 2), plain font of height 20
///   progress bar            (25, H - 25 - d, W - 50, d), d = min(H / 2, 40)
///   "Launch Installer"      (W / 4 - 55, H - 55, 110, 30)
///   "Quit"                  (3 * W / 4 - 55, H - 55, 110, 30)
/// The message and the bar start visible, the two buttons hidden.
///
/// Used on the JUCE message thread only.
class UpdaterPanel : public juce::Component, public juce::Button::Listener
{
public:
    using Callback = std::function<void()>;

    /// A panel with the given component name; `onLaunchInstaller` and
    /// `onQuit` (either may be empty) run when their button is clicked.
    UpdaterPanel(const juce::String& name, Callback onLaunchInstaller, Callback onQuit);
    ~UpdaterPanel() override;

    /// Shows the text (plain 7-bit text) as the message; the label is
    /// notified asynchronously.
    void SetMessage(const std::string& text);

    /// The value the bar shows: a fraction 0..1, or negative for nothing.
    void SetProgress(double value);

    /// True shows the two buttons in place of the progress bar, false the bar
    /// in place of the buttons.
    void ShowButtons(bool show);

    /// The value last given to SetProgress (0.0 at first).
    double Progress() const;

    juce::Label& Message();
    juce::ProgressBar& Bar();
    juce::TextButton& LaunchInstallerButton();
    juce::TextButton& QuitButton();

    void resized() override;
    void buttonClicked(juce::Button* button) override;
    void buttonStateChanged(juce::Button* button) override;

private:
    void SetUpButton(juce::TextButton& button);

    // The bar keeps a reference to `progress`, so it is declared first.
    double progress = 0.0;
    juce::Label message;
    juce::ProgressBar progressBar;
    juce::TextButton launchInstallerButton;
    juce::TextButton quitButton;
    Callback onLaunchInstaller;
    Callback onQuit;
};

} // namespace Tolmera::Updater
