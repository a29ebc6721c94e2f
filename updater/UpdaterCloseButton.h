#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace Tolmera::Updater
{

/// The title bar's close button: a flat cross without a frame.
///
/// The cross is black, grey (0xff5f5f5f) while the mouse is over it and drawn
/// a little smaller while the button is held down.
class UpdaterCloseButton : public juce::Button
{
public:
    /// A button with the given component name drawing `shape`, which is
    /// scaled to fit the button whatever its own size.
    UpdaterCloseButton(const juce::String& name, const juce::Path& shape);

protected:
    void paintButton(juce::Graphics& g, bool isMouseOverButton, bool isButtonDown) override;

private:
    juce::Path shape;
};

} // namespace Tolmera::Updater
