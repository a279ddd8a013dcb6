// Reading the host's position into a PlayheadPosition, and telling a block
// that goes on from the one before from a transport event.
#include "core/PlayheadPosition.h"

#include <cmath>

namespace playhead
{
namespace
{
bool isSane(double value) noexcept { return std::isfinite(value) && std::abs(value) <= largestMagnitude; }

bool isSane(std::int64_t value) noexcept
{
    constexpr auto largest = static_cast<std::int64_t>(largestMagnitude);
    return value >= -largest && value <= largest;
}

template <typename Number>
std::optional<Number> sane(const juce::Optional<Number>& given) noexcept
{
    if (given.hasValue() && isSane(*given))
        return *given;
    return std::nullopt;
}
} // namespace

PlayheadPosition fromHost(const juce::AudioPlayHead::PositionInfo& info, std::uint32_t sequence, double sampleRate) noexcept
{
    PlayheadPosition position;
    position.sequence = sequence;
    position.playing = info.getIsPlaying();
    position.looping = info.getIsLooping();
    position.samples = sane(info.getTimeInSamples());
    position.seconds = sane(info.getTimeInSeconds());
    position.ppq = sane(info.getPpqPosition());
    position.barStartPpq = sane(info.getPpqPositionOfLastBarStart());
    position.bar = sane(info.getBarCount());

    if (isSane(sampleRate) && sampleRate > 0.0)
        position.sampleRate = sampleRate;

    if (const auto bpm = info.getBpm(); bpm.hasValue() && *bpm >= lowestBpm && *bpm <= highestBpm)
        position.bpm = *bpm;

    const auto isPart = [](int part) { return part >= 1 && part <= largestTimeSignaturePart; };
    if (const auto signature = info.getTimeSignature(); signature.hasValue() && isPart(signature->numerator) && isPart(signature->denominator))
        position.timeSignature = PlayheadPosition::TimeSignature { signature->numerator, signature->denominator };

    if (const auto loop = info.getLoopPoints(); loop.hasValue() && isSane(loop->ppqStart) && isSane(loop->ppqEnd) && loop->ppqStart < loop->ppqEnd)
        position.loop = PlayheadPosition::Loop { loop->ppqStart, loop->ppqEnd };

    return position;
}

bool isTransportEvent(const PlayheadPosition& previous, int previousFrames, const PlayheadPosition& current) noexcept
{
    if (previous.playing != current.playing)
        return true;

    // Between reports a listener's position moves on at the last tempo
    // reported, so a step must be reported at once; a ramp's small steps
    // would send a report every block, and the next second's report
    // corrects what they drift.
    if (previous.bpm.has_value() != current.bpm.has_value()
        || (previous.bpm.has_value() && std::abs(*current.bpm - *previous.bpm) >= smallestTempoStep))
        return true;
    const auto signature = [](const PlayheadPosition& p) { return p.timeSignature.value_or(PlayheadPosition::TimeSignature { 0, 0 }); };
    if (previous.timeSignature.has_value() != current.timeSignature.has_value() || signature(previous).numerator != signature(current).numerator
        || signature(previous).denominator != signature(current).denominator)
        return true;

    if (! previous.samples.has_value() || ! current.samples.has_value())
        return false;

    // Both within 2^53 and a block's length far below: no overflow.
    const auto expected = *previous.samples + (previous.playing ? static_cast<std::int64_t>(previousFrames) : 0);
    return *current.samples != expected;
}
} // namespace playhead
