/*
 * Checks the updater panel from outside: its layout at several sizes, its four children and their
 * starting state, the swap between bar and buttons, the message and progress setters, and how
 * buttonClicked routes to the two callbacks given to the constructor. Each test builds a panel
 * named "main" and reads its parts through the accessors, so no window or event loop is needed,
 * and buttonClicked is called directly in place of a real click.
 */
#include "updater/UpdaterPanel.h"

#include <gtest/gtest.h>

using Tolmera::Updater::UpdaterPanel;

namespace
{

// One panel size and the bounds expected for each of the four children after setBounds at that
// size.
struct LayoutCase
{
    int width;
    int height;
    juce::Rectangle<int> message;
    juce::Rectangle<int> bar;
    juce::Rectangle<int> launchInstaller;
    juce::Rectangle<int> quit;
};

TEST(UpdaterPanel, LayoutFollowsThePanelSize)
{
    // Read together, the rows put the message in the top half and the bar 25 px in from each side,
    // with a height of half the panel's up to 40 and its bottom 25 px above the panel's. The 110 x
    // 30 buttons sit 25 px above the bottom, centred on the quarter points. For 500 x 120 that
    // gives bar y 120 - 40 - 25 = 55 and launch x 500 / 4 - 55 = 70.
    const LayoutCase cases[] = {
        // The window's own panel.
        {500, 120, {0, 0, 500, 60}, {25, 55, 450, 40}, {70, 65, 110, 30}, {320, 65, 110, 30}},
        // A low panel gets a bar of half its height.
        {300, 60, {0, 0, 300, 30}, {25, 5, 250, 30}, {20, 5, 110, 30}, {170, 5, 110, 30}},
        // 81 / 2 is 40: the bar height limit is reached exactly; 3 * 502 / 4 is 376, not 3 * 125.
        {502, 81, {0, 0, 502, 40}, {25, 16, 452, 40}, {70, 26, 110, 30}, {321, 26, 110, 30}},
        {400, 200, {0, 0, 400, 100}, {25, 135, 350, 40}, {45, 145, 110, 30}, {245, 145, 110, 30}},
    };
    for (const LayoutCase& c : cases)
    {
        SCOPED_TRACE(juce::String(c.width).toStdString() + " x " + juce::String(c.height).toStdString());
        // A fresh panel for each row, with empty callbacks since no button is pressed here.
        UpdaterPanel panel("main", {}, {});
        panel.setBounds(0, 0, c.width, c.height);
        EXPECT_EQ(panel.Message().getBounds(), c.message);
        EXPECT_EQ(panel.Bar().getBounds(), c.bar);
        EXPECT_EQ(panel.LaunchInstallerButton().getBounds(), c.launchInstaller);
        EXPECT_EQ(panel.QuitButton().getBounds(), c.quit);
        // The font stays 20 px and regular at every size, so resizing must not scale it.
        EXPECT_FLOAT_EQ(panel.Message().getFont().getHeight(), 20.0f);
        EXPECT_FALSE(panel.Message().getFont().isBold());
    }
}

TEST(UpdaterPanel, StartsWithMessageAndBarAndHiddenButtons)
{
    UpdaterPanel panel("main", {}, {});
    EXPECT_EQ(panel.getName(), "main");
    // Exactly four children, so any added child component fails this count until it is updated.
    EXPECT_EQ(panel.getNumChildComponents(), 4);
    for (juce::Component* child :
         {static_cast<juce::Component*>(&panel.Message()), static_cast<juce::Component*>(&panel.Bar()),
          static_cast<juce::Component*>(&panel.LaunchInstallerButton()),
          static_cast<juce::Component*>(&panel.QuitButton())})
        EXPECT_EQ(child->getParentComponent(), &panel);

    EXPECT_EQ(panel.Message().getName(), "message");
    EXPECT_TRUE(panel.Message().getText().isEmpty());
    EXPECT_EQ(panel.Message().getJustificationType(), juce::Justification(juce::Justification::centred));
    // Progress starts at zero, with the bar shown and both buttons hidden.
    EXPECT_DOUBLE_EQ(panel.Progress(), 0.0);
    EXPECT_TRUE(panel.Message().isVisible());
    EXPECT_TRUE(panel.Bar().isVisible());
    EXPECT_FALSE(panel.LaunchInstallerButton().isVisible());
    EXPECT_FALSE(panel.QuitButton().isVisible());

    for (juce::TextButton* button : {&panel.LaunchInstallerButton(), &panel.QuitButton()})
    {
        EXPECT_EQ(button->findColour(juce::TextButton::buttonColourId), juce::Colour(0xff47464d));
        EXPECT_EQ(button->findColour(juce::TextButton::textColourOffId), juce::Colour(0xffffffff));
        EXPECT_EQ(button->findColour(juce::TextButton::textColourOnId), juce::Colour(0xffffffff));
    }
    EXPECT_EQ(panel.LaunchInstallerButton().getButtonText(), "Launch Installer");
    EXPECT_EQ(panel.QuitButton().getButtonText(), "Quit");
}

TEST(UpdaterPanel, ShowButtonsSwapsTheBarForTheButtons)
{
    UpdaterPanel panel("main", {}, {});
    panel.ShowButtons(true);
    EXPECT_FALSE(panel.Bar().isVisible());
    EXPECT_TRUE(panel.LaunchInstallerButton().isVisible());
    EXPECT_TRUE(panel.QuitButton().isVisible());
    panel.ShowButtons(false);
    EXPECT_TRUE(panel.Bar().isVisible());
    EXPECT_FALSE(panel.LaunchInstallerButton().isVisible());
    EXPECT_FALSE(panel.QuitButton().isVisible());
}

TEST(UpdaterPanel, MessageAndProgress)
{
    UpdaterPanel panel("main", {}, {});
    panel.SetMessage("Downloading latest version...");
    EXPECT_EQ(panel.Message().getText(), "Downloading latest version...");
    // A negative value is kept as given, not clamped into 0..1.
    panel.SetProgress(-1.0);
    EXPECT_DOUBLE_EQ(panel.Progress(), -1.0);
    panel.SetProgress(0.25);
    EXPECT_DOUBLE_EQ(panel.Progress(), 0.25);
}

TEST(UpdaterPanel, EachButtonRunsItsOwnCallback)
{
    int launches = 0;
    int quits = 0;
    UpdaterPanel panel(
        "main", [&] { ++launches; }, [&] { ++quits; });
    juce::TextButton stranger("other");

    panel.buttonClicked(&panel.LaunchInstallerButton());
    EXPECT_EQ(launches, 1);
    EXPECT_EQ(quits, 0);
    panel.buttonClicked(&panel.QuitButton());
    EXPECT_EQ(launches, 1);
    EXPECT_EQ(quits, 1);
    // A button the panel does not own and a null pointer both run neither callback.
    panel.buttonClicked(&stranger);
    panel.buttonClicked(nullptr);
    EXPECT_EQ(launches, 1);
    EXPECT_EQ(quits, 1);

    // With empty callbacks the clicks must return without throwing; this part passes when nothing
    // fails.
    UpdaterPanel withoutCallbacks("main", {}, {});
    withoutCallbacks.buttonClicked(&withoutCallbacks.LaunchInstallerButton());
    withoutCallbacks.buttonClicked(&withoutCallbacks.QuitButton());
}

} // namespace
