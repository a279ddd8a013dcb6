// The audio callback: the host's position, meter capture, the transmit gate,
// and packetising into the lock-free queue. Runs on the host's audio thread:
// no locks, no allocation, no system calls.
#include "core/KelvoraProcessor.h"
#include "core/Parameters.h"

#include <algorithm>
#include <cstring>

void KelvoraProcessor::prepareToPlay(double sampleRate, int)
{
    streamSampleRate.store(sampleRate, std::memory_order_release);
}

namespace
{
void raisePeak(std::atomic<float>& peak, float magnitude) noexcept
{
    // A load and a store, not a read-modify-write: the editor's exchange may
    // race with it, and then reports a peak twice rather than losing one.
    if (magnitude > peak.load(std::memory_order_relaxed))
        peak.store(magnitude, std::memory_order_relaxed);
}
} // namespace

void KelvoraProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const auto numChannels = buffer.getNumChannels();
    const auto numSamples = buffer.getNumSamples();
    const auto rightChannel = std::min(numChannels, 2) - 1;

    // Before the gate, and before the chunks take sequence numbers: the
    // position is reported with Transmit off too.
    capturePlayhead(numSamples);

    // Meter capture, only while an editor is watching.
    if (metersActive.load(std::memory_order_relaxed) && numChannels >= 1)
    {
        raisePeak(peakLeft, buffer.getMagnitude(0, 0, numSamples));
        raisePeak(peakRight, buffer.getMagnitude(rightChannel, 0, numSamples));
    }

    // Gate: one reading of "send" decides the whole block.
    if (! isSwitchOn(sendValue.load()) || isNonRealtime())
        return;

    audioSeenWhileSending.store(true, std::memory_order_relaxed);

    if (numChannels < 1)
        return;

    for (int offset = 0; offset < numSamples; offset += framesPerPacket)
        queueChunk(buffer, offset, std::min(numSamples - offset, framesPerPacket));
}

void KelvoraProcessor::queueChunk(const juce::AudioBuffer<float>& buffer, int offset, int frames) noexcept
{
    int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
    packetFifo.prepareToWrite(1, start1, size1, start2, size2);

    // A full queue drops this chunk: no sequence number is taken.
    if (size1 < 1)
        return;

    auto& slot = packetSlots[static_cast<size_t>(start1)];
    const auto sampleRate = packet::rateField(streamSampleRate.load(std::memory_order_acquire));
    packet::writeHeader(slot, instanceId, sampleRate, packetSequence++, static_cast<std::uint32_t>(frames));

    const auto* left = buffer.getReadPointer(0, offset);
    const auto* right = buffer.getReadPointer(std::min(buffer.getNumChannels(), 2) - 1, offset);
    auto* samples = slot.bytes.data() + packetHeaderSize;

    for (int j = 0; j < frames; ++j)
    {
        std::memcpy(samples + 8 * j, left + j, 4);
        std::memcpy(samples + 8 * j + 4, right + j, 4);
    }

    slot.length = packet::lengthForFrames(frames);
    packetFifo.finishedWrite(1);
}
