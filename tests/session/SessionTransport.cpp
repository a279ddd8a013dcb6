// The fixed tempo map, and the transport that moves along it.
#include "SessionTransport.h"

#include <cmath>

namespace tempoMap
{
namespace
{
// The same point in quarter notes and in seconds, so the two conversions below meet there without
// a jump.
constexpr double changePpq = 4.0 * firstBars;
constexpr double changeSeconds = changePpq * 60.0 / firstBpm;
} // namespace

double ppqAt(double seconds)
{
    return seconds < changeSeconds ? seconds * firstBpm / 60.0 : changePpq + (seconds - changeSeconds) * secondBpm / 60.0;
}

double secondsAt(double ppq) { return ppq < changePpq ? ppq * 60.0 / firstBpm : changeSeconds + (ppq - changePpq) * 60.0 / secondBpm; }

// The change point itself belongs to the second tempo, as it does to the second signature and bar
// length, so one position never mixes the two.
double bpmAt(double ppq) { return ppq < changePpq ? firstBpm : secondBpm; }

juce::AudioPlayHead::TimeSignature signatureAt(double ppq)
{
    return ppq < changePpq ? juce::AudioPlayHead::TimeSignature { 4, 4 } : juce::AudioPlayHead::TimeSignature { 3, 4 };
}

// Counts from 0, and a bar's exact start belongs to that bar: changePpq + 3 gives firstBars + 1.
std::int64_t barsBefore(double ppq)
{
    if (ppq < changePpq)
        return static_cast<std::int64_t>(std::floor(ppq / 4.0));
    return firstBars + static_cast<std::int64_t>(std::floor((ppq - changePpq) / 3.0));
}

double barStartPpq(std::int64_t bars) { return bars < firstBars ? 4.0 * static_cast<double>(bars) : changePpq + 3.0 * static_cast<double>(bars - firstBars); }
} // namespace tempoMap

SessionTransport::SessionTransport(double sampleRate) : rate(sampleRate) {}

// Script bars count from 1 and the map's from 0, so bar 1 is sample 0. At a rate of 48000, "2s" is
// sample 96000.
std::int64_t SessionTransport::samplesAt(const SessionAction::Position& position) const
{
    const auto seconds = position.isBar ? tempoMap::secondsAt(tempoMap::barStartPpq(position.bar - 1)) : position.seconds;
    return static_cast<std::int64_t>(std::llround(seconds * rate));
}

juce::AudioPlayHead::PositionInfo SessionTransport::position() const
{
    // Everything reported derives from the integer sample count, so rounding does not build up
    // from block to block.
    const auto seconds = static_cast<double>(samples) / rate;
    const auto ppq = tempoMap::ppqAt(seconds);
    const auto bars = tempoMap::barsBefore(ppq);

    juce::AudioPlayHead::PositionInfo info;
    info.setIsPlaying(playing);
    info.setIsLooping(looping);
    info.setTimeInSamples(samples);
    info.setTimeInSeconds(seconds);
    info.setPpqPosition(ppq);
    info.setBpm(tempoMap::bpmAt(ppq));
    info.setTimeSignature(tempoMap::signatureAt(ppq));
    info.setBarCount(bars);
    info.setPpqPositionOfLastBarStart(tempoMap::barStartPpq(bars));
    // Tests the points, not the looping flag: after "loop off" the last loop's points are still
    // reported, with looping false.
    if (loopEnd > loopStart)
        info.setLoopPoints(juce::AudioPlayHead::LoopPoints { tempoMap::ppqAt(static_cast<double>(loopStart) / rate),
                                                             tempoMap::ppqAt(static_cast<double>(loopEnd) / rate) });
    return info;
}

void SessionTransport::apply(const SessionAction& action)
{
    switch (action.kind)
    {
        case SessionAction::Kind::play: playing = true; break;
        case SessionAction::Kind::stop: playing = false; break;
        case SessionAction::Kind::locate: samples = samplesAt(action.target); break;
        case SessionAction::Kind::loop:
            loopStart = samplesAt(action.target);
            loopEnd = samplesAt(action.loopEnd);
            // An end not after the start leaves looping off, which also keeps the divisor in
            // advance() above zero. The position moves to the start either way.
            looping = loopEnd > loopStart;
            samples = loopStart;
            break;
        case SessionAction::Kind::loopOff: looping = false; break;
    }
}

// True tells the player to label the next block's line "wrap", unless an action starts with that
// block.
bool SessionTransport::advance(int frames)
{
    if (! playing)
        return false;
    samples += frames;
    if (! looping || samples < loopEnd)
        return false;
    // Carries the overshoot into the loop. With a loop from 1000 to 1300, a 512-frame block from
    // 1200 reaches 1712; 412 % 300 is 112, so the position becomes 1112. The remainder covers
    // loops shorter than a block.
    samples = loopStart + (samples - loopEnd) % (loopEnd - loopStart);
    return true;
}
