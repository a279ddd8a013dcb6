// The editor's two-bar level display, "L" above "R", each with its value in
// dBFS. A passive component: the editor's refresh writes the two levels and
// repaints; everything here runs on the message thread.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// The meter's dB scale, shared by the drawing and its tests.
namespace meterScale
{
inline constexpr float floorDecibels = -60.0f;

// A linear magnitude in dB, never below the floor. Zero, negative and
// non-finite levels sit on the floor.
float decibelsFor(float level) noexcept;

// How much of the track the bar covers, 0 to 1: linear in dB from the floor to 0 dB.
float barFraction(float decibels) noexcept;

// 0 dB and above is clipping; decided on the unrounded value.
bool isClipping(float decibels) noexcept;

// "-inf dBFS" on the floor, else the value with one decimal and " dBFS".
juce::String valueText(float decibels);
} // namespace meterScale

class StereoMeters final : public juce::Component
{
public:
    StereoMeters() = default;

    // Message thread.
    void paint(juce::Graphics& g) override;

    // Displayed levels, linear (1.0 is full scale). Any value is accepted.
    float leftLevel = 0.0f;
    float rightLevel = 0.0f;

private:
    void paintRow(juce::Graphics& g, int row, float level, const juce::String& letter) const;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(StereoMeters)
};
