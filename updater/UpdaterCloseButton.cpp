/*
 * Draws the close cross: the shape is scaled into a square centred in the button, its size set
 * from the smaller half-side. Hover changes the colour and pressing shrinks the square.
 */
#include "updater/UpdaterCloseButton.h"

#include <algorithm>

namespace Tolmera::Updater
{

UpdaterCloseButton::UpdaterCloseButton(const juce::String& name, const juce::Path& shape_)
    : juce::Button(name), shape(shape_)
{
}

void UpdaterCloseButton::paintButton(juce::Graphics& g, bool isMouseOverButton, bool isButtonDown)
{
    juce::Colour colour(0xff000000);
    // brighter(0.6f) turns opaque black into the grey 0xff5f5f5f.
    if (isMouseOverButton)
        colour = colour.brighter(0.6f);

    // Shrinking the pressed cross is the only feedback for a press.
    const float scale = isButtonDown ? 0.6f : 0.65f;
    const float cx = static_cast<float>(getWidth()) / 2.0f;
    const float cy = static_cast<float>(getHeight()) / 2.0f;
    // For a 30×20 button, cx is 15, cy is 10 and r is 6.5, giving a square 7.15 wide. When
    // pressed, r is 6.
    const float r = scale * std::min(cx, cy);

    g.setColour(colour);
    // true keeps the shape's proportions inside the square.
    g.fillPath(shape, shape.getTransformToScaleToFit(cx - 0.55f * r, cy - 0.55f * r, 1.1f * r, 1.1f * r, true,
                                                     juce::Justification::centred));
}

} // namespace Tolmera::Updater
