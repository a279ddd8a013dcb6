/*
 * Builds the layout the processor's value tree starts from: two switches that begin off and one
 * stepped latency value. The ID strings link these parameters to the editor's attachments and to
 * saved projects.
 */
#include "core/Parameters.h"

juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;

    layout.add(std::make_unique<juce::AudioParameterBool>(juce::ParameterID { parameterIds::send, 1 },
                                                          "Transmit",
                                                          false));
    // Steps of 10 with a skew of 1 keep the scale linear: 64 snaps to 60, 65 to 70.
    layout.add(std::make_unique<juce::AudioParameterFloat>(juce::ParameterID { parameterIds::latency, 1 },
                                                           "Latency target (ms)",
                                                           juce::NormalisableRange<float> { 0.0f, 2000.0f, 10.0f, 1.0f, false },
                                                           60.0f));
    layout.add(std::make_unique<juce::AudioParameterBool>(juce::ParameterID { parameterIds::faderMaster, 1 },
                                                          "Fader Master",
                                                          false));
    return layout;
}
