// The meter's dB scale and its drawing, checked on rendered pixels at the
// editor's 572 x 70.
#include "editor/StereoMeters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{
constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();
constexpr float infinity = std::numeric_limits<float>::infinity();

const juce::Colour trackColour { 0xff1f3549 };
const juce::Colour panelColour { 0xff0a1420 };

juce::Image render(float left, float right)
{
    StereoMeters meters;
    meters.setBounds(0, 0, 572, 70);
    meters.leftLevel = left;
    meters.rightLevel = right;
    return meters.createComponentSnapshot(meters.getLocalBounds());
}

int distance(juce::Colour a, juce::Colour b)
{
    return std::max({ std::abs(a.getRed() - b.getRed()), std::abs(a.getGreen() - b.getGreen()),
                      std::abs(a.getBlue() - b.getBlue()) });
}

// The bar's gradient runs from blue to cyan; the track and panel are dark.
bool isBar(juce::Colour c) { return c.getGreen() > 0x70 && c.getBlue() > 0xc0; }

// Middle line of a row's track.
int barLine(int row) { return 10 + 29 * row + 9; }

// Ink of the value text: positive when it leans red (clip colour), negative
// when it leans blue (normal colour), 0 when nothing is drawn.
int valueInkHue(const juce::Image& image, int row)
{
    int hue = 0;
    const auto top = 10 + 29 * row;
    for (int y = top; y < top + 18; ++y)
        for (int x = 572 - 104; x < 572 - 8; ++x)
        {
            const auto c = image.getPixelAt(x, y);
            if (distance(c, panelColour) > 40)
                hue += c.getRed() - c.getBlue();
        }
    return hue;
}

struct ScaleCase
{
    float level;
    juce::String text;
    bool clipping;
    float fraction;
};
} // namespace

TEST(StereoMetersScale, MapsLevelsToDecibelsTextAndColour)
{
    const ScaleCase cases[] {
        { 0.0f, "-inf dBFS", false, 0.0f },
        { -0.5f, "-inf dBFS", false, 0.0f },
        { notANumber, "-inf dBFS", false, 0.0f },
        { infinity, "-inf dBFS", false, 0.0f },
        { -infinity, "-inf dBFS", false, 0.0f },
        { 0.0009f, "-inf dBFS", false, 0.0f },
        { 0.00101f, "-59.9 dBFS", false, 0.0014f },
        { 0.5f, "-6.0 dBFS", false, 0.8997f },
        { 0.999f, "-0.0 dBFS", false, 0.9999f },
        { 1.0f, "0.0 dBFS", true, 1.0f },
        { 2.0f, "6.0 dBFS", true, 1.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.level);
        const auto decibels = meterScale::decibelsFor(c.level);
        EXPECT_TRUE(std::isfinite(decibels));
        EXPECT_EQ(meterScale::valueText(decibels), c.text);
        EXPECT_EQ(meterScale::isClipping(decibels), c.clipping);
        EXPECT_NEAR(meterScale::barFraction(decibels), c.fraction, 1.0e-3f);
    }

    // Each 6 dB moves the bar end by a tenth of the track.
    EXPECT_NEAR(meterScale::barFraction(-6.0f) - meterScale::barFraction(-12.0f), 0.1f, 1.0e-6f);
}

TEST(StereoMetersDrawing, BarLengthFollowsTheDecibelScale)
{
    struct BarCase
    {
        float level;
        int lastBarPixel; // -1: no bar at all
    };

    // Track from x 32 to 460: level 0.5 ends at 32 + 428 * 0.8997 = 417.
    const BarCase cases[] { { 0.0f, -1 }, { notANumber, -1 }, { infinity, -1 }, { -1.0f, -1 },
                            { 0.5f, 416 }, { 1.0f, 459 }, { 2.0f, 459 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.level);
        // The level under test in the left row; the right row stays at 0.
        const auto image = render(c.level, 0.0f);
        const auto y = barLine(0);

        if (c.lastBarPixel < 0)
        {
            EXPECT_LE(distance(image.getPixelAt(33, y), trackColour), 2);
            EXPECT_LE(distance(image.getPixelAt(200, y), trackColour), 2);
        }
        else
        {
            EXPECT_TRUE(isBar(image.getPixelAt(33, y)));
            EXPECT_TRUE(isBar(image.getPixelAt(c.lastBarPixel - 1, y)));
            const auto after = image.getPixelAt(c.lastBarPixel + 2, y);
            EXPECT_FALSE(isBar(after));
            // Past a full bar there is only the panel, never more bar.
            EXPECT_LE(distance(after, c.lastBarPixel >= 459 ? panelColour : trackColour), 2);
        }

        // The right row, at 0, shows its track only.
        EXPECT_LE(distance(image.getPixelAt(33, barLine(1)), trackColour), 2);
    }
}

TEST(StereoMetersDrawing, BarGradientReachesCyanOnlyAtFullScale)
{
    const auto full = render(1.0f, 0.5f);
    EXPECT_LE(distance(full.getPixelAt(32, barLine(0)), juce::Colour(0xff288aff)), 6);
    EXPECT_LE(distance(full.getPixelAt(458, barLine(0)), juce::Colour(0xff66dada)), 6);

    // The shorter right bar is cut from the same gradient: its end is not cyan.
    const auto end = full.getPixelAt(414, barLine(1));
    EXPECT_LE(distance(end, full.getPixelAt(414, barLine(0))), 2);
}

TEST(StereoMetersDrawing, ValueColourIsDecidedPerRowOnTheUnroundedValue)
{
    struct ColourCase
    {
        float left, right;
        bool leftClips, rightClips;
    };

    const ColourCase cases[] {
        { 1.0f, 0.5f, true, false },   { 0.999f, 2.0f, false, true }, { 0.0f, notANumber, false, false },
        { infinity, 1.0f, false, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String(c.left) + " / " + juce::String(c.right));
        const auto image = render(c.left, c.right);
        const auto leftHue = valueInkHue(image, 0);
        const auto rightHue = valueInkHue(image, 1);
        EXPECT_NE(leftHue, 0);
        EXPECT_NE(rightHue, 0);
        EXPECT_EQ(leftHue > 0, c.leftClips);
        EXPECT_EQ(rightHue > 0, c.rightClips);
    }
}
