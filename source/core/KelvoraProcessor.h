// The plug-in instance: passes audio through, streams it while "Transmit" is
// on, and owns everything its threads and the editor share.
//
// Threads: the host's audio thread (processBlock), the host's message thread
// (editor, track properties, state), "Kelvora network" (this object's own
// thread, the UDP sender) and "Kelvora control" (controlThread, the Bridge
// control loop). Shared values are atomics, the single-writer playhead
// snapshot, or are guarded by labelLock or connectionLock; the audio thread
// takes neither lock.
#pragma once

#include "bridge/ControlRequests.h"
#include "core/PlayheadPosition.h"
#include "core/SeqLockValue.h"
#include "streaming/AudioPacket.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

// What the control loop last learned from the Bridge, as the editor shows it.
struct ConnectionState
{
    juce::String status { "Desativado" };
    juce::String link;
    bool connected = false;
    std::int32_t listeners = -1;
};

class KelvoraProcessor final : public juce::AudioProcessor, private juce::Thread
{
public:
    // The Bridge control loop, "Kelvora control". Its per-pass state lives in
    // run() itself.
    class ControlThread final : public juce::Thread
    {
    public:
        explicit ControlThread(KelvoraProcessor& processor);
        ~ControlThread() override;

        // Called on the "Kelvora control" thread only.
        void run() override;

        KelvoraProcessor& owner;

        // Passes made so far, counted after each has published its state:
        // what watches the loop can tell "nothing happened" from "no pass
        // has run yet".
        std::atomic<std::uint32_t> completedPasses { 0 };

    private:
        // Made with the thread, before it starts; gone after it has ended.
        controlApi::ClientLibrary clientLibrary;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ControlThread)
    };

    KelvoraProcessor();
    ~KelvoraProcessor() override;

    const juce::String getName() const override;
    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock; // single precision only: the double overload keeps its default
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram(int index) override;
    const juce::String getProgramName(int index) override;
    void changeProgramName(int index, const juce::String& newName) override;
    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;
    void updateTrackProperties(const TrackProperties& properties) override;
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    // A copy of the latest published connection state; message thread.
    ConnectionState connection() const;

    // The user's edit of the channel name: trimmed, at most 63 characters,
    // "Channel" when nothing is left. Message thread.
    void setChannelLabel(juce::String text);

    juce::AudioProcessorValueTreeState parameters;
    std::atomic<float> peakLeft { 0.0f };
    std::atomic<float> peakRight { 0.0f };
    std::atomic<bool> metersActive { false };
    ControlThread controlThread;
    juce::CriticalSection connectionLock;
    ConnectionState connectionState;
    std::atomic<bool> controlRefreshRequested { false };
    std::atomic<bool> audioSeenWhileSending { false };
    // Set by the control loop on every full pass: the control port proved in
    // that pass that it belongs to the token's owner. Until then the sender
    // sends nothing, since the audio port may be another local user's too.
    std::atomic<bool> bridgeVerified { false };
    std::array<PacketSlot, packetQueueSize> packetSlots {};
    juce::AbstractFifo packetFifo { packetQueueSize };
    std::array<std::uint8_t, 16> instanceId {};
    std::atomic<double> streamSampleRate { 48000.0 };
    juce::CriticalSection labelLock;
    juce::String channelLabel { "Channel" };
    std::uint32_t packetSequence = 0;
    // The host's position at the first frame of the latest block, or none
    // when the host gave none for it. Published by the audio thread every
    // block, read whole by the control loop.
    SeqLockValue<std::optional<PlayheadPosition>> playhead;
    // Transport events (starts, stops, jumps) counted by the audio thread;
    // the control loop looks at it between passes and reports a change at once.
    std::atomic<std::uint32_t> transportEvents { 0 };

private:
    // "Kelvora network": drains packetFifo into UDP datagrams.
    void run() override;

    // Adds the current value of every parameter that a restored tree lacks or
    // gives no finite number.
    void keepMissingParameters(juce::ValueTree& state) const;

    // Writes one chunk of the block into the queue; audio thread.
    void queueChunk(const juce::AudioBuffer<float>& buffer, int offset, int frames) noexcept;

    // Reads the host's position for a block of `frames`, counts a transport
    // event and publishes both; audio thread, before the block's chunks.
    void capturePlayhead(int frames) noexcept;

    // The audio thread's own: the previous block's position and length, and
    // the events counted so far.
    std::optional<PlayheadPosition> previousPosition;
    int previousFrames = 0;
    std::uint32_t eventsCounted = 0;

    // The raw "send" value, looked up once so the audio path never searches.
    std::atomic<float>& sendValue;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(KelvoraProcessor)
};
