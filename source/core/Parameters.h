// The three host-visible parameters: IDs and layout.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace parameterIds
{
inline constexpr const char* send = "send";
inline constexpr const char* latency = "latency";
inline constexpr const char* faderMaster = "faderMaster";
} // namespace parameterIds

// The type of the value tree that holds the parameters, and the saved state's root.
inline const juce::Identifier stateType { "Kelvora" };

// "Transmit", "Latency target (ms)" and "Fader Master", in that order.
juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

// A switch's raw value counts as on from 0.5.
inline bool isSwitchOn(float rawValue) noexcept { return rawValue >= 0.5f; }
