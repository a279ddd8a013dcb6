// A host's transport as a test sets it: the play head that a processor, or a
// hosted instance through the VST3 process context, reads in processBlock.
// Set it on the thread that calls processBlock.
#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>
#include <cstdint>

class FakePlayHead final : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override { return position; }

    // Where the transport is: `samples` into the timeline and the seconds
    // they make at `sampleRate`, playing or not; nothing musical.
    static PositionInfo at(std::int64_t samples, bool playing, double sampleRate = 48000.0)
    {
        PositionInfo info;
        info.setIsPlaying(playing);
        info.setTimeInSamples(samples);
        info.setTimeInSeconds(static_cast<double>(samples) / sampleRate);
        return info;
    }

    // The same with the timeline in 4/4 at `bpm`: the quarter notes, the
    // latest bar's start and the bars before it.
    static PositionInfo inFourFour(std::int64_t samples, bool playing, double bpm = 120.0, double sampleRate = 48000.0)
    {
        auto info = at(samples, playing, sampleRate);
        const auto ppq = *info.getTimeInSeconds() * bpm / 60.0;
        const auto bars = std::floor(ppq / 4.0);
        info.setBpm(bpm);
        info.setTimeSignature(TimeSignature { 4, 4 });
        info.setPpqPosition(ppq);
        info.setPpqPositionOfLastBarStart(bars * 4.0);
        info.setBarCount(static_cast<std::int64_t>(bars));
        return info;
    }

    juce::Optional<PositionInfo> position;
};
