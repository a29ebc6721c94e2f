/*
 * Sets the updater's look: rounded buttons, a progress bar, and a title bar with a centred title
 * and a custom close button. JUCE calls these overrides while it paints. Anything not overridden,
 * including window buttons other than close, comes from LookAndFeel_V3.
 */
#include "updater/UpdaterLookAndFeel.h"

#include "updater/UpdaterCloseButton.h"

#include <algorithm>
#include <cmath>

namespace Tolmera::Updater
{

UpdaterLookAndFeel::UpdaterLookAndFeel()
{
    // The bar's fill colour, used by drawProgressBar through findColour.
    setColour(juce::ProgressBar::foregroundColourId, juce::Colour(0xff00bcfa));
}

void UpdaterLookAndFeel::drawButtonBackground(juce::Graphics& g, juce::Button& button,
                                              const juce::Colour& backgroundColour, bool isMouseOverButton,
                                              bool isButtonDown)
{
    juce::Colour colour = backgroundColour;
    // Hover and press share one highlight.
    if (isMouseOverButton || isButtonDown)
        colour = colour.brighter(0.4f);

    // One pixel less, with the 0.5 offset below, keeps the outline on pixel centres inside the
    // button. A button 1 pixel or less in either direction draws nothing.
    const float width = static_cast<float>(button.getWidth()) - 1.0f;
    const float height = static_cast<float>(button.getHeight()) - 1.0f;
    if (width <= 0.0f || height <= 0.0f)
        return;

    const bool left = button.isConnectedOnLeft();
    const bool right = button.isConnectedOnRight();
    const bool top = button.isConnectedOnTop();
    const bool bottom = button.isConnectedOnBottom();

    juce::Path outline;
    // A corner is rounded only when neither of its sides joins another button. For example, a
    // button connected on the left gets square top-left and bottom-left corners.
    outline.addRoundedRectangle(0.5f, 0.5f, width, height, 4.0f, 4.0f, !(left || top), !(right || top),
                                !(left || bottom), !(right || bottom));
    g.setColour(colour);
    g.fillPath(outline);
}

void UpdaterLookAndFeel::drawProgressBar(juce::Graphics& g, juce::ProgressBar& bar, int width, int height,
                                         double progress, const juce::String& textToShow)
{
    g.fillAll(bar.findColour(juce::ProgressBar::backgroundColourId));

    // Written so that a NaN, like any value that is not above 0, gives an
    // empty bar instead of an undefined conversion.
    const double p = progress > 0.0 ? std::min(progress, 1.0) : 0.0;
    // For example, a width of 200 with p at 0.25 fills 50 pixels.
    const int filled = static_cast<int>(p * width);
    g.setColour(bar.findColour(juce::ProgressBar::foregroundColourId));
    g.fillRect(0, 0, filled, height);

    if (textToShow.isEmpty())
        return;

    // Text height is 45% of the bar's height.
    g.setFont(juce::Font(static_cast<float>(height) * 0.45f, juce::Font::bold));

    // Two clipped passes keep the text readable on both parts of the bar.
    {
        juce::Graphics::ScopedSaveState state(g);
        // Black text shows only over the unfilled part.
        g.excludeClipRegion({0, 0, filled, height});
        g.setColour(juce::Colour(0xff000000));
        g.drawText(textToShow, 0, 0, width, height, juce::Justification::centred, false);
    }
    {
        juce::Graphics::ScopedSaveState state(g);
        // White text shows only over the filled part. With the example above, that excludes 150
        // pixels from x 50.
        g.excludeClipRegion({filled, 0, static_cast<int>((1.0 - p) * width), height});
        g.setColour(juce::Colour(0xffffffff));
        g.drawText(textToShow, 0, 0, width, height, juce::Justification::centred, false);
    }
}

void UpdaterLookAndFeel::drawDocumentWindowTitleBar(juce::DocumentWindow& window, juce::Graphics& g, int w, int h,
                                                    int /*titleSpaceX*/, int titleSpaceW, const juce::Image* icon,
                                                    bool /*drawTitleTextOnLeft*/)
{
    const bool active = window.isActiveWindow();
    const juce::Colour background = window.getBackgroundColour();

    // The active window gets a slightly stronger contrast.
    g.setColour(background.contrasting(active ? 0.05f : 0.02f));
    g.fillRect(0, 0, w, h);

    const juce::Font font(static_cast<float>(h) * 0.4f, juce::Font::bold);
    g.setFont(font);
    int textW = static_cast<int>(std::ceil(font.getStringWidthFloat(window.getName())));

    // An image without height cannot be scaled to the title's height.
    if (icon != nullptr && icon->getHeight() > 0)
    {
        const int iconH = static_cast<int>(font.getHeight());
        // The icon keeps its aspect at the font's height. For example, 64×32 at height 12 gives
        // 24.
        const int iconW = icon->getWidth() * iconH / icon->getHeight();
        // Text, icon and a 4-pixel gap are capped together at titleSpaceW, and the icon's share is
        // then removed, so the text never pushes the total past the title space.
        textW = std::min(titleSpaceW, textW + iconW + 4);
        g.setOpacity(active ? 1.0f : 0.6f);
        // The icon sits at a fixed x of 25, dimmed when the window is inactive.
        g.drawImageWithin(*icon, 25, (h - iconH) / 2, iconW + 4, iconH, juce::RectanglePlacement::centred, false);
        textW -= iconW + 4;
    }
    else
    {
        textW = std::min(titleSpaceW, textW);
    }

    // A text colour set on either the window or this look-and-feel takes precedence over the
    // derived contrast.
    if (window.isColourSpecified(juce::DocumentWindow::textColourId) ||
        isColourSpecified(juce::DocumentWindow::textColourId))
        g.setColour(window.findColour(juce::DocumentWindow::textColourId));
    else
        g.setColour(background.contrasting(active ? 0.7f : 0.4f));

    // The text is centred across the whole window width; true adds an ellipsis when it does not
    // fit.
    g.drawText(window.getName(), (window.getWidth() - textW) / 2, 0, textW, h, juce::Justification::centredLeft, true);
}

juce::Button* UpdaterLookAndFeel::createDocumentWindowButton(int buttonType)
{
    if (buttonType != juce::DocumentWindow::closeButton)
        return juce::LookAndFeel_V3::createDocumentWindowButton(buttonType);

    juce::Path cross;
    // Two diagonals of the unit square, 0.168 thick, which UpdaterCloseButton scales to its size.
    cross.addLineSegment(juce::Line<float>(0.0f, 0.0f, 1.0f, 1.0f), 0.168f);
    cross.addLineSegment(juce::Line<float>(1.0f, 0.0f, 0.0f, 1.0f), 0.168f);
    // JUCE's window takes ownership of the button it asked for.
    return std::make_unique<UpdaterCloseButton>("close", cross).release();
}

} // namespace Tolmera::Updater
