/*
 * Tests for UpdaterLookAndFeel that render each drawing method into an offscreen transparent ARGB
 * image and check exact pixels, the bounds of matching pixels, or the summed alpha. The shared
 * fixture owns one look-and-feel. ProgressBarDrawing attaches it to a ProgressBar for the
 * fixture's lifetime. TitleBarDrawing draws the title bar of a 500-pixel-wide DocumentWindow into
 * a 500x46 strip. The close-button tests create the button through the look-and-feel and snapshot
 * it in each button state.
 */
#include "updater/UpdaterLookAndFeel.h"
#include "updater/UpdaterCloseButton.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>

using Tolmera::Updater::UpdaterCloseButton;
using Tolmera::Updater::UpdaterLookAndFeel;

namespace
{

// The colour the progress bar tests expect in the filled part; FillsTheFractionFromTheLeft first
// asserts the background differs, so the two parts can be told apart.
constexpr juce::uint32 BarColour = 0xff00bcfa;

// The image is cleared to transparent, so any pixel with non-zero alpha was put there by `paint`.
juce::Image Draw(int width, int height, const std::function<void(juce::Graphics&)>& paint)
{
    juce::Image image(juce::Image::ARGB, width, height, true);
    juce::Graphics g(image);
    paint(g);
    return image;
}

// Packed ARGB, so a pixel compares exactly against hex constants such as 0xff47464d.
juce::uint32 Pixel(const juce::Image& image, int x, int y)
{
    return image.getPixelAt(x, y).getARGB();
}

/// The smallest rectangle holding every pixel for which `matches` is true.
juce::Rectangle<int> BoundsOf(const juce::Image& image, const std::function<bool(juce::Colour)>& matches)
{
    // The first match replaces the empty starting rectangle rather than being joined to it, so the
    // origin never leaks into the result. With no match the result stays empty, which callers test
    // with isEmpty. Example: matches at (3,4) and (5,4) give (3,4,3,1).
    juce::Rectangle<int> bounds;
    bool any = false;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (matches(image.getPixelAt(x, y)))
            {
                const juce::Rectangle<int> pixel(x, y, 1, 1);
                bounds = any ? bounds.getUnion(pixel) : pixel;
                any = true;
            }
    return bounds;
}

/// The summed alpha of all pixels: the drawn area.
int Coverage(const juce::Image& image)
{
    // Antialiased edges add partial alpha, so a thinner or smaller shape sums lower. A fully
    // opaque 2x2 block sums to 4 * 255 = 1020.
    int sum = 0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            sum += image.getPixelAt(x, y).getAlpha();
    return sum;
}

// Each test gets a fresh look-and-feel, so colours set in one test do not carry over to another.
class UpdaterLookAndFeelTest : public ::testing::Test
{
protected:
    UpdaterLookAndFeel lookAndFeel;
};

// ---- buttons -------------------------------------------------------------

TEST_F(UpdaterLookAndFeelTest, ButtonIsFilledFlatAndBrighterUnderTheMouse)
{
    juce::TextButton button("Quit");
    // The button's bounds match the 110x30 image, so the fill's edges fall on the image's edges.
    button.setBounds(0, 0, 110, 30);
    const juce::Colour dark(0xff47464d);

    struct Case
    {
        bool over;
        bool down;
        juce::uint32 fill;
    };
    // Brighter by 0.4: each channel becomes 255 - (255 - c) / 1.4, truncated.
    for (const Case& c : {Case{false, false, 0xff47464d}, Case{true, false, 0xff7b7a7f}, Case{false, true, 0xff7b7a7f},
                          Case{true, true, 0xff7b7a7f}})
    {
        SCOPED_TRACE(std::to_string(c.over) + std::to_string(c.down));
        // Worked example: 0x47 (71) gives 255 - 184 / 1.4 = 123.6, truncated to 0x7b; 0x46 gives
        // 122.9, truncated to 0x7a; 0x4d gives 127.9, truncated to 0x7f. Hovering, pressing, or
        // both all give the same brighter fill.
        const juce::Image image = Draw(
            110, 30, [&](juce::Graphics& g) { lookAndFeel.drawButtonBackground(g, button, dark, c.over, c.down); });
        // One colour from the inner edge to the middle: no gradient, no outline.
        EXPECT_EQ(Pixel(image, 55, 15), c.fill);
        // These points lie one pixel inside the top edge, the left edge and the right edge, each
        // mid-way along its side, where an outline or gradient would show first.
        EXPECT_EQ(Pixel(image, 55, 1), c.fill);
        EXPECT_EQ(Pixel(image, 1, 15), c.fill);
        EXPECT_EQ(Pixel(image, 108, 28 - 13), c.fill);
    }
}

TEST_F(UpdaterLookAndFeelTest, OnlyCornersOffConnectedEdgesAreRounded)
{
    struct Case
    {
        const char* name;
        int edges;
        bool squareTopLeft, squareTopRight, squareBottomLeft, squareBottomRight;
    };
    using B = juce::Button;
    // A corner is square when either edge that meets it is connected. For example, right plus
    // bottom squares every corner except the top-left.
    const Case cases[] = {
        {"none", 0, false, false, false, false},
        {"left", B::ConnectedOnLeft, true, false, true, false},
        {"right", B::ConnectedOnRight, false, true, false, true},
        {"top", B::ConnectedOnTop, true, true, false, false},
        {"bottom", B::ConnectedOnBottom, false, false, true, true},
        {"right and bottom", B::ConnectedOnRight | B::ConnectedOnBottom, false, true, true, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        juce::TextButton button("b");
        button.setBounds(0, 0, 110, 30);
        button.setConnectedEdges(c.edges);
        const juce::Image image = Draw(110, 30, [&](juce::Graphics& g) {
            lookAndFeel.drawButtonBackground(g, button, juce::Colour(0xff47464d), false, false);
        });
        // The fill spans 0.5 .. 109.5 x 0.5 .. 29.5; these pixels lie wholly
        // inside a square corner and mostly outside a rounded one.
        const auto square = [&](int x, int y) { return image.getPixelAt(x, y).getAlpha() == 0xff; };
        // Under half opacity counts as cut away by the rounding. A square corner must be fully
        // opaque.
        const auto rounded = [&](int x, int y) { return image.getPixelAt(x, y).getAlpha() < 0x80; };
        EXPECT_TRUE(c.squareTopLeft ? square(1, 1) : rounded(1, 1));
        EXPECT_TRUE(c.squareTopRight ? square(108, 1) : rounded(108, 1));
        EXPECT_TRUE(c.squareBottomLeft ? square(1, 28) : rounded(1, 28));
        EXPECT_TRUE(c.squareBottomRight ? square(108, 28) : rounded(108, 28));
    }
}

TEST_F(UpdaterLookAndFeelTest, ButtonOnePixelWideOrHighDrawsNothing)
{
    // One button is 1 pixel wide and the other 1 pixel high. Both are drawn while hovered and
    // pressed into the full 110x30 image, so any pixel drawn anywhere would be caught.
    for (const juce::Rectangle<int> size : {juce::Rectangle<int>(0, 0, 1, 30), juce::Rectangle<int>(0, 0, 110, 1)})
    {
        juce::TextButton button("b");
        button.setBounds(size);
        const juce::Image image = Draw(110, 30, [&](juce::Graphics& g) {
            lookAndFeel.drawButtonBackground(g, button, juce::Colour(0xff47464d), true, true);
        });
        EXPECT_TRUE(BoundsOf(image, [](juce::Colour c) { return c.getAlpha() != 0; }).isEmpty());
    }
}

// ---- progress bar --------------------------------------------------------

class ProgressBarDrawing : public UpdaterLookAndFeelTest
{
protected:
    // Attaching the look-and-feel makes findColour on the bar resolve through it.
    ProgressBarDrawing() { bar.setLookAndFeel(&lookAndFeel); }
    // The bar is detached before the fixture's members are destroyed.
    ~ProgressBarDrawing() override { bar.setLookAndFeel(nullptr); }

    juce::Image DrawBar(double progress, const juce::String& text)
    {
        return Draw(BarWidth, BarHeight, [&](juce::Graphics& g) {
            lookAndFeel.drawProgressBar(g, bar, BarWidth, BarHeight, progress, text);
        });
    }

    // The expected empty-part colour is whatever the bar resolves, not a fixed constant.
    juce::uint32 Background() const { return bar.findColour(juce::ProgressBar::backgroundColourId).getARGB(); }

    static constexpr int BarWidth = 200;
    static constexpr int BarHeight = 40;
    double value = 0.0;
    // The ProgressBar keeps a reference to `value`, so `value` is declared first. The drawn
    // fraction is passed straight to drawProgressBar instead.
    juce::ProgressBar bar{value};
};

TEST_F(ProgressBarDrawing, FillsTheFractionFromTheLeft)
{
    ASSERT_NE(Background(), BarColour);
    // The progress value paired with the number of filled pixels out of 200. For example, 0.25
    // fills 50. Values below 0, values above 1, and NaN clamp to empty or full.
    const std::pair<double, int> cases[] = {
        {-1.0, 0},
        {0.0, 0},
        {0.25, 50},
        {0.5, 100},
        {1.0, 200},
        {1.5, 200},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const auto& [progress, filled] : cases)
    {
        SCOPED_TRACE(progress);
        const juce::Image image = DrawBar(progress, {});
        // The top, middle and bottom rows must match exactly at every x, so the fill ends on a
        // hard pixel edge with no antialiased column.
        for (int y : {0, BarHeight / 2, BarHeight - 1})
            for (int x = 0; x < BarWidth; ++x)
                ASSERT_EQ(Pixel(image, x, y), x < filled ? BarColour : Background()) << "x " << x << " y " << y;
    }
}

TEST_F(ProgressBarDrawing, TextIsBlackOverTheEmptyPartAndWhiteOverTheFilledPart)
{
    // At 0.5 the fill ends at x 100, exactly where the test splits its left and right halves.
    const juce::Image image = DrawBar(0.5, "50%");
    const juce::Colour background(Background());
    bool whiteOnFilled = false;
    bool blackOnEmpty = false;
    for (int y = 0; y < BarHeight; ++y)
        for (int x = 0; x < BarWidth; ++x)
        {
            const juce::Colour c = image.getPixelAt(x, y);
            if (x < BarWidth / 2)
            {
                // Only white may be blended into the bar colour here.
                ASSERT_GE(c.getGreen(), 0xbc) << "x " << x << " y " << y;
                ASSERT_GE(c.getBlue(), 0xfa) << "x " << x << " y " << y;
                // The bar colour's red is 0x00, so red above 0xc0 can only come from blended white
                // text.
                whiteOnFilled |= c.getRed() > 0xc0;
            }
            else
            {
                // Only black may be blended into the background here.
                ASSERT_LE(c.getRed(), background.getRed()) << "x " << x << " y " << y;
                ASSERT_LE(c.getGreen(), background.getGreen()) << "x " << x << " y " << y;
                // A green channel below half the background's green is possible only where dark
                // text is drawn.
                blackOnEmpty |= c.getGreen() < background.getGreen() / 2;
            }
        }
    EXPECT_TRUE(whiteOnFilled);
    EXPECT_TRUE(blackOnEmpty);
}

TEST_F(ProgressBarDrawing, TextOverAnEmptyBarIsAllBlack)
{
    // Negative progress leaves the whole bar empty, so every text pixel lies over the background.
    const juce::Image image = DrawBar(-1.0, "Waiting");
    const juce::Colour background(Background());
    const juce::Rectangle<int> text = BoundsOf(image, [&](juce::Colour c) { return c != background; });
    ASSERT_FALSE(text.isEmpty());
    // Centred, in a bold font of 0.45 of the bar's height.
    EXPECT_NEAR(text.getCentreX(), BarWidth / 2, 3);
    EXPECT_NEAR(text.getCentreY(), BarHeight / 2, 3);
    // 0.45 of 40 is 18 pixels; the extra pixel allows for an antialiased row.
    EXPECT_LE(text.getHeight(), 19);
    // No pixel is redder than the background, so no white text was drawn over the empty bar.
    EXPECT_TRUE(BoundsOf(image, [&](juce::Colour c) { return c.getRed() > background.getRed(); }).isEmpty());
}

// ---- title bar -----------------------------------------------------------

class TitleBarDrawing : public UpdaterLookAndFeelTest
{
protected:
    // The window is as wide as the drawn strip, so centring on the window means centring at x 250.
    TitleBarDrawing() { window.setSize(500, 166); }

    juce::Image DrawTitle(int titleSpaceW, const juce::Image* icon = nullptr)
    {
        return Draw(500, 46, [&](juce::Graphics& g) {
            // Left-drawn title and a left title space must not move the title.
            lookAndFeel.drawDocumentWindowTitleBar(window, g, 500, 46, 4, titleSpaceW, icon, true);
        });
    }

    // The window has only a close button and is not added to the desktop, which keeps it off
    // screen.
    juce::DocumentWindow window{"Auto Update", juce::Colour(0xfff7f7f7), juce::DocumentWindow::closeButton, false};
};

TEST_F(TitleBarDrawing, FlatBarWithTheTitleCentredOnTheWindow)
{
    const juce::Image image = DrawTitle(440);
    // The fill is sampled at the top-left, then compared at the bottom-left and at the right
    // edge's middle.
    const juce::Colour fill = image.getPixelAt(1, 1);
    EXPECT_EQ(fill, image.getPixelAt(1, 44)); // no gradient
    EXPECT_EQ(fill, image.getPixelAt(498, 23));
    EXPECT_EQ(fill.getAlpha(), 0xff);
    // The bar is darker than the window's 0xf7f7f7 background, so the two can be told apart.
    EXPECT_LT(fill.getBrightness(), juce::Colour(0xfff7f7f7).getBrightness());

    const juce::Rectangle<int> text = BoundsOf(image, [&](juce::Colour c) { return c != fill; });
    ASSERT_FALSE(text.isEmpty());
    EXPECT_GT(text.getWidth(), 60);
    EXPECT_NEAR(text.getCentreX(), 250, 4);
    EXPECT_NEAR(text.getCentreY(), 23, 3);
    EXPECT_LE(text.getHeight(), 19); // bold, 0.4 of 46 pixels
    // Without a text colour of its own, the title of an inactive window is
    // the background contrasting by 0.4: its darkest pixels have that colour.
    juce::uint8 darkest = 0xff;
    // The darkest green channel over the whole strip stands in for the title's solid core.
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            darkest = std::min(darkest, image.getPixelAt(x, y).getGreen());
    EXPECT_NEAR(darkest, juce::Colour(0xfff7f7f7).contrasting(0.4f).getGreen(), 2);
}

TEST_F(TitleBarDrawing, TooLongTitleIsCutAndStaysCentred)
{
    window.setName("An update title far too long for the little space the buttons leave it");
    // A 100-pixel title space starting at x 4 is far narrower than the title.
    const juce::Image image = DrawTitle(100);
    const juce::Colour fill = image.getPixelAt(1, 1);
    const juce::Rectangle<int> text = BoundsOf(image, [&](juce::Colour c) { return c != fill; });
    ASSERT_FALSE(text.isEmpty());
    // The text stays within 200..300, a 100-pixel box centred on the window's 250. If it were
    // centred on the space it would sit near x 4..104, so this shows it is both cut to the space's
    // width and centred on the window.
    EXPECT_GE(text.getX(), 200);
    EXPECT_LE(text.getRight(), 300);
    EXPECT_GT(text.getWidth(), 60);
}

TEST_F(TitleBarDrawing, WindowTextColourIsUsedWhenSet)
{
    // With an explicit red text colour, strongly red pixels must appear in the title.
    window.setColour(juce::DocumentWindow::textColourId, juce::Colour(0xffff0000));
    const juce::Image image = DrawTitle(440);
    EXPECT_FALSE(BoundsOf(image, [](juce::Colour c) {
                     return c.getRed() > 0xe0 && c.getGreen() < 0x40 && c.getBlue() < 0x40;
                 }).isEmpty());
}

TEST_F(TitleBarDrawing, IconSitsAtTheLeftAndTheTitleStaysCentred)
{
    // This is the reference: the dark title pixels drawn with no icon.
    const juce::Rectangle<int> plain =
        BoundsOf(DrawTitle(440), [](juce::Colour c) { return c.getBrightness() < 0.9f; });

    // A solid red 16x16 icon, which must be scaled up to 18 pixels.
    juce::Image icon(juce::Image::ARGB, 16, 16, false);
    icon.clear(icon.getBounds(), juce::Colour(0xffff0000));
    const juce::Image image = DrawTitle(440, &icon);
    // Scaled to the font's height (18 pixels) and centred in (25, 14, 22, 18).
    const juce::Rectangle<int> red = BoundsOf(image, [](juce::Colour c) { return c.getRed() > c.getGreen() + 0x30; });
    ASSERT_FALSE(red.isEmpty());
    EXPECT_GE(red.getX(), 25);
    EXPECT_LE(red.getRight(), 47);
    EXPECT_GE(red.getY(), 14);
    EXPECT_LE(red.getBottom(), 32);
    EXPECT_NEAR(red.getWidth(), 18, 1);

    // Measuring only right of x 100 leaves the icon out. Shifting the result back must reproduce
    // the plain title exactly, so the icon did not move it.
    const juce::Rectangle<int> title =
        BoundsOf(image.getClippedImage({100, 0, 400, 46}), [](juce::Colour c) { return c.getBrightness() < 0.9f; });
    EXPECT_EQ(title.translated(100, 0), plain);
}

TEST_F(TitleBarDrawing, InvalidIconIsLeftOut)
{
    // An image without pixels: no icon drawn, no room kept for one, so the
    // bar is the one drawn without an icon, pixel for pixel. The narrow
    // space is where a reserved icon gap would shift or cut the title.
    const juce::Image none;
    ASSERT_FALSE(none.isValid());
    // 440 is a roomy title space; 60 is too narrow to leave room for an icon gap.
    for (int titleSpaceW : {440, 60})
    {
        SCOPED_TRACE(titleSpaceW);
        const juce::Image plain = DrawTitle(titleSpaceW);
        const juce::Image image = DrawTitle(titleSpaceW, &none);
        const juce::Colour fill = plain.getPixelAt(1, 1);
        ASSERT_FALSE(BoundsOf(plain, [&](juce::Colour c) { return c != fill; }).isEmpty()) << "a title is drawn";
        for (int y = 0; y < plain.getHeight(); ++y)
            for (int x = 0; x < plain.getWidth(); ++x)
                ASSERT_EQ(Pixel(image, x, y), Pixel(plain, x, y)) << "x " << x << " y " << y;
    }
}

// ---- close button --------------------------------------------------------

TEST_F(UpdaterLookAndFeelTest, CloseTypeGivesTheCrossButtonOthersTheDefault)
{
    // The look-and-feel returns a new button that the caller owns, hence the unique_ptr.
    const std::unique_ptr<juce::Button> close(
        lookAndFeel.createDocumentWindowButton(juce::DocumentWindow::closeButton));
    ASSERT_NE(dynamic_cast<UpdaterCloseButton*>(close.get()), nullptr);
    EXPECT_EQ(close->getName(), "close");

    // Minimise and maximise must still produce some button, just not the cross.
    for (int type : {juce::DocumentWindow::minimiseButton, juce::DocumentWindow::maximiseButton})
    {
        const std::unique_ptr<juce::Button> other(lookAndFeel.createDocumentWindowButton(type));
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(dynamic_cast<UpdaterCloseButton*>(other.get()), nullptr);
    }
}

TEST_F(UpdaterLookAndFeelTest, CloseButtonIsABlackCrossGreyUnderTheMouseSmallerWhenPressed)
{
    const std::unique_ptr<juce::Button> close(
        lookAndFeel.createDocumentWindowButton(juce::DocumentWindow::closeButton));
    close->setBounds(0, 0, 30, 30);
    // The state is set before each snapshot, and the component is rendered at scale 1.
    const auto snapshot = [&](juce::Button::ButtonState state) {
        close->setState(state);
        return close->createComponentSnapshot(close->getLocalBounds(), true, 1.0f);
    };
    // More than half opacity counts as the cross's body, which leaves out its faint antialiased
    // fringe.
    const auto opaque = [](juce::Colour c) { return c.getAlpha() > 0x80; };

    const juce::Image normal = snapshot(juce::Button::buttonNormal);
    const juce::Image over = snapshot(juce::Button::buttonOver);
    const juce::Image down = snapshot(juce::Button::buttonDown);

    // At the centre, where the arms cross, the cross is black at rest and grey under the mouse.
    EXPECT_EQ(Pixel(normal, 15, 15), 0xff000000u);
    EXPECT_EQ(Pixel(over, 15, 15), 0xff5f5f5fu);
    // A cross, not a block: its arms meet in the middle and leave the
    // middle of each side free.
    EXPECT_EQ(normal.getPixelAt(15, 11).getAlpha(), 0);
    // (15,11) and (11,15) lie four pixels straight above and left of the centre, between the arms.
    EXPECT_EQ(normal.getPixelAt(11, 15).getAlpha(), 0);
    // (11,11) and (18,11) lie on the diagonals, on the arms themselves.
    EXPECT_EQ(Pixel(normal, 11, 11), 0xff000000u);
    EXPECT_EQ(Pixel(normal, 18, 11), 0xff000000u);

    // 0.65 and 0.6 of the half size, scaled by 1.1: about 10.7 and 9.9 pixels.
    const juce::Rectangle<int> resting = BoundsOf(normal, opaque);
    const juce::Rectangle<int> pressed = BoundsOf(down, opaque);
    EXPECT_NEAR(resting.getWidth(), 11, 1);
    EXPECT_NEAR(resting.getCentreX(), 15, 1);
    EXPECT_NEAR(resting.getCentreY(), 15, 1);
    // The pressed cross fits inside the resting one and covers less summed alpha, so it is drawn
    // smaller rather than just moved.
    EXPECT_TRUE(resting.contains(pressed));
    EXPECT_LT(Coverage(down), Coverage(normal));
}

} // namespace
