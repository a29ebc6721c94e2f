#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace Tolmera::Updater
{

/// The updater's flat look: plain rounded buttons, a flat progress bar in the
/// product colour (0xff00bcfa), a one-colour title bar with its title centred
/// on the whole window, and a frameless cross as the close button.
///
/// Installed as JUCE's default look-and-feel before the window is created,
/// so that the window's title bar and close button come from it. Everything
/// not overridden here is LookAndFeel_V3's.
class UpdaterLookAndFeel : public juce::LookAndFeel_V3
{
public:
    UpdaterLookAndFeel();

    /// Fills the button with its colour (brighter by 0.4 while the mouse is
    /// over it or it is down) as a rectangle with 4-pixel rounded corners;
    /// corners on a connected edge stay square. Draws nothing when the
    /// button is not wider and higher than one pixel. No outline.
    void drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                              bool isMouseOverButton, bool isButtonDown) override;

    /// Background colour over the whole area, the fraction `progress`
    /// (limited to 0..1; negative shows an empty bar) filled from the left in
    /// the foreground colour, and the text black over the empty part and
    /// white over the filled part.
    void drawProgressBar(juce::Graphics& g, juce::ProgressBar& bar, int width, int height, double progress,
                         const juce::String& textToShow) override;

    /// One flat colour (the window's background, contrasting by 0.05 when
    /// active, 0.02 when not) and the bold title, 0.4 of the bar's height,
    /// centred on the window's width whatever titleSpaceX and
    /// drawTitleTextOnLeft say; cut with an ellipsis when wider than
    /// titleSpaceW.
    void drawDocumentWindowTitleBar(juce::DocumentWindow& window, juce::Graphics& g, int w, int h, int titleSpaceX,
                                    int titleSpaceW, const juce::Image* icon, bool drawTitleTextOnLeft) override;

    /// An UpdaterCloseButton named "close" for DocumentWindow::closeButton,
    /// LookAndFeel_V3's button for the other types. Owned by the caller.
    juce::Button* createDocumentWindowButton(int buttonType) override;
};

} // namespace Tolmera::Updater
