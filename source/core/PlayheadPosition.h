// The host's transport at the first frame of one audio block, as the control
// loop reports it to the Bridge, and the rules that read it from the host.
#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <optional>

struct PlayheadPosition
{
    // The packet sequence number this position belongs to: the value of the
    // processor's packetSequence when the block began, which the block's
    // first chunk, and so the packet whose first frame is the block's first
    // frame, takes. No packet carries that frame when Transmit is off, during
    // an offline render, or when the queue was full and the chunk was
    // dropped: the number then is the one the next packet queued will carry,
    // as no sequence number is taken without a packet. The sequence wraps
    // after 4294967295, as the packets' does.
    std::uint32_t sequence = 0;
    // Transport events (starts, stops, jumps) counted since the instance
    // began, this block's included.
    std::uint32_t jumps = 0;
    bool playing = false;
    bool looping = false;

    // Each value is here only when the host gave it and it passed the checks
    // of positionFromHost.
    std::optional<std::int64_t> samples;
    std::optional<double> seconds;
    std::optional<double> sampleRate; // the processor's, not the host's
    std::optional<double> ppq;
    std::optional<double> barStartPpq;
    std::optional<std::int64_t> bar;
    std::optional<double> bpm;

    struct TimeSignature
    {
        int numerator = 4;
        int denominator = 4;
    };
    std::optional<TimeSignature> timeSignature;

    struct Loop
    {
        double startPpq = 0.0;
        double endPpq = 0.0;
    };
    std::optional<Loop> loop;
};

namespace playhead
{
// Every number the report carries stays within what a JSON reader's double
// holds exactly.
inline constexpr double largestMagnitude = 9007199254740992.0; // 2^53
inline constexpr double lowestBpm = 1.0;
inline constexpr double highestBpm = 1000.0;
inline constexpr int largestTimeSignaturePart = 128;
// A change of tempo from one block to the next at least this large is a
// step, not a ramp.
inline constexpr double smallestTempoStep = 0.5;

// What the host gave for a block, with `sequence` and the processor's
// `sampleRate`. A value that is not finite or lies outside its range (a
// tempo outside lowestBpm..highestBpm, a time signature part outside
// 1..largestTimeSignaturePart, a loop that does not end after it starts,
// anything beyond largestMagnitude) is left out. Real-time safe.
PlayheadPosition fromHost(const juce::AudioPlayHead::PositionInfo& info, std::uint32_t sequence, double sampleRate) noexcept;

// True when `current` does not go on from `previous`, the position of the
// block before, `previousFrames` long: the transport started or stopped, or
// its position is not where the previous one plus its length (while
// playing; nothing while stopped) puts it, as after a locate or a loop's
// wrap, or its tempo stepped (by smallestTempoStep or more) or its time
// signature changed, or either came or went. Real-time safe.
bool isTransportEvent(const PlayheadPosition& previous, int previousFrames, const PlayheadPosition& current) noexcept;
} // namespace playhead
