// The session's timeline and its transport. The tempo map is fixed: 120 bpm
// in 4/4 for bars 1 to 8 (16 s, quarter notes 0 to 32), then 90 bpm in 3/4.
// The transport moves by whole blocks, and a loop wraps at the first block
// start at or past its end, carrying the overshoot, as a host that does not
// split blocks at the loop's end.
#pragma once

#include "SessionScript.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>

namespace tempoMap
{
inline constexpr double firstBpm = 120.0;
inline constexpr int firstBars = 8;
inline constexpr double secondBpm = 90.0;

double ppqAt(double seconds);
double secondsAt(double ppq);
double bpmAt(double ppq);
juce::AudioPlayHead::TimeSignature signatureAt(double ppq);
// The bars before the one at `ppq`, and where that one starts.
std::int64_t barsBefore(double ppq);
double barStartPpq(std::int64_t barsBefore);
} // namespace tempoMap

class SessionTransport final
{
public:
    explicit SessionTransport(double sampleRate);

    // What the host's play head says for the block about to be processed.
    juce::AudioPlayHead::PositionInfo position() const;

    // An action that takes no time (locate, loop, loop off), or the playing
    // state of one that does (play, stop).
    void apply(const SessionAction& action);

    // After a block of `frames`: on while playing, wrapping in a loop.
    // Whether it wrapped.
    bool advance(int frames);

    bool isPlaying() const { return playing; }

private:
    std::int64_t samplesAt(const SessionAction::Position& position) const;

    double rate;
    std::int64_t samples = 0;
    bool playing = false;
    bool looping = false;
    std::int64_t loopStart = 0, loopEnd = 0;
};
