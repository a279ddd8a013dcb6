// Drawing of the two meter rows. Only the component's width enters the
// geometry; every vertical position is fixed.
#include "editor/StereoMeters.h"

#include <algorithm>
#include <cmath>

namespace
{
// The row tops are 10 and 10 + 29 = 39, so the second row's text ends at 57, inside the 70 pixels
// the editor gives the meters.
constexpr float rowSpacing = 29.0f;
constexpr float firstRowTop = 10.0f;
constexpr float trackX = 32.0f;
// Centres the track on the text: 4 above, 10 of track and 4 below make the text height of 18.
constexpr float trackInsetY = 4.0f;
constexpr float trackHeight = 10.0f;
constexpr float trackCorner = 3.0f;
// Equals trackX plus gradientEndFromRight, 32 + 112, so the track and its gradient end at the same
// x. Change the three together. At a width of 572 the track runs from 32 to 460 and the value box
// starts at 468.
constexpr float trackSpareWidth = 144.0f; // letter column plus value box
constexpr float gradientEndFromRight = 112.0f;
constexpr int valueBoxFromRight = 104;
constexpr int valueBoxWidth = 96;
constexpr int textHeight = 18;

const juce::Colour panelColour { 0xff0a1420 };
const juce::Colour letterColour { 0xff8da9c7 };
const juce::Colour trackColour { 0xff1f3549 };
const juce::Colour barStartColour { 0xff288aff };
const juce::Colour barEndColour { 0xff66dada };
const juce::Colour clipColour { 0xffff808a };
const juce::Colour valueColour { 0xffbfddf9 };
} // namespace

namespace meterScale
{
// A level of 1.0 gives 0 dB and 0.5 about -6.02 dB; anything below 0.001 would fall under -60 and
// is raised to the floor.
float decibelsFor(float level) noexcept
{
    // NaN fails both tests, so it stays on the floor too.
    if (std::isfinite(level) && level > 0.0f)
        return std::max(20.0f * std::log10(level), floorDecibels);

    return floorDecibels;
}

float barFraction(float decibels) noexcept
{
    // With the floor at -60, -30 dB gives 30 / 60 = 0.5. Levels above 0 dB are held at 1, so the
    // bar cannot leave its track.
    return juce::jlimit(0.0f, 1.0f, (decibels - floorDecibels) / -floorDecibels);
}

bool isClipping(float decibels) noexcept { return decibels >= 0.0f; }

juce::String valueText(float decibels)
{
    // Works because decibelsFor() returns the floor itself for silence; a level just above it
    // still prints as a number.
    if (decibels <= floorDecibels)
        return "-inf dBFS";

    return juce::String(decibels, 1) + " dBFS";
}
} // namespace meterScale

void StereoMeters::paint(juce::Graphics& g)
{
    g.setColour(panelColour);
    g.fillRoundedRectangle(getLocalBounds().toFloat(), 8.0f);

    paintRow(g, 0, leftLevel, "L");
    paintRow(g, 1, rightLevel, "R");
}

void StereoMeters::paintRow(juce::Graphics& g, int row, float level, const juce::String& letter) const
{
    const auto width = static_cast<float>(getWidth());
    const auto decibels = meterScale::decibelsFor(level);

    g.setFont(juce::Font(juce::FontOptions(11.0f)));

    const auto fraction = meterScale::barFraction(decibels);
    const auto top = firstRowTop + rowSpacing * static_cast<float>(row);
    const auto textTop = static_cast<int>(top);

    g.setColour(letterColour);
    g.drawText(letter, 8, textTop, 18, textHeight, juce::Justification::centred, true);

    // Expects a component wider than 144 pixels; at 572 the track is 428 wide and a half-full bar
    // 214.
    const auto trackWidth = width - trackSpareWidth;
    g.setColour(trackColour);
    g.fillRoundedRectangle(trackX, top + trackInsetY, trackWidth, trackHeight, trackCorner);

    // The gradient spans the whole track, so a short bar shows only its blue start.
    g.setGradientFill(juce::ColourGradient(barStartColour, trackX, top, barEndColour, width - gradientEndFromRight, top, false));
    g.fillRoundedRectangle(trackX, top + trackInsetY, trackWidth * fraction, trackHeight, trackCorner);

    g.setColour(meterScale::isClipping(decibels) ? clipColour : valueColour);
    g.drawText(meterScale::valueText(decibels), getWidth() - valueBoxFromRight, textTop, valueBoxWidth, textHeight,
               juce::Justification::centredRight, true);
}
