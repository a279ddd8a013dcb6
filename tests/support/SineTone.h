// A steady sine written into blocks, both channels alike, or silence that
// leaves the tone's phase where it was: the tone a test host plays.
#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>

class SineTone final
{
public:
    SineTone(double frequency, double sampleRate, double peakDb)
        : step(frequency / sampleRate), amplitude(static_cast<float>(std::pow(10.0, peakDb / 20.0)))
    {
    }

    // Fills every channel of the block with the tone, or with silence.
    void fill(juce::AudioBuffer<float>& block, bool sounding)
    {
        for (int i = 0; i < block.getNumSamples(); ++i)
        {
            const auto value = sounding ? amplitude * static_cast<float>(std::sin(2.0 * juce::MathConstants<double>::pi * cycles)) : 0.0f;
            for (int c = 0; c < block.getNumChannels(); ++c)
                block.setSample(c, i, value);
            if (sounding)
            {
                cycles += step;
                cycles -= std::floor(cycles);
            }
        }
    }

private:
    double step;
    float amplitude;
    double cycles = 0.0;
};
