// The editor of a hosted Kelvora, reached through the VST3 view a DAW opens:
// opened and closed over and over while another thread processes audio, and
// the PNG snapshot it writes of its first frame.
#include "host/HostFixture.h"
#include "support/Environment.h"
#include "support/MessageLoop.h"
#include "support/SealedEnvironment.h"

#include <atomic>
#include <cstring>
#include <thread>

namespace
{
// Fills a stereo buffer with a steady tone, the left side louder.
void fillTone(juce::AudioBuffer<float>& buffer, float leftGain, float rightGain)
{
    for (int i = 0; i < buffer.getNumSamples(); ++i)
    {
        const auto sample = std::sin(static_cast<float>(i) * 0.05f);
        buffer.setSample(0, i, leftGain * sample);
        buffer.setSample(1, i, rightGain * sample);
    }
}

// The host's audio thread: processes blocks until told to stop, checking
// each time that the audio came back unchanged.
class AudioThread
{
public:
    explicit AudioThread(juce::AudioPluginInstance& instance)
        : thread([this, &instance] {
              juce::AudioBuffer<float> input(2, 512);
              fillTone(input, 0.5f, 0.25f);
              juce::AudioBuffer<float> buffer(2, 512);
              juce::MidiBuffer midi;
              const auto bytes = sizeof(float) * static_cast<size_t>(input.getNumSamples());
              while (! stopRequested.load())
              {
                  buffer.makeCopyOf(input);
                  instance.processBlock(buffer, midi);
                  if (std::memcmp(buffer.getReadPointer(0), input.getReadPointer(0), bytes) != 0
                      || std::memcmp(buffer.getReadPointer(1), input.getReadPointer(1), bytes) != 0)
                      alteredBlocks.fetch_add(1);
                  blocks.fetch_add(1);
              }
          })
    {
    }

    ~AudioThread() { stop(); }

    void stop()
    {
        stopRequested.store(true);
        if (thread.joinable())
            thread.join();
    }

    std::atomic<int> blocks { 0 };
    std::atomic<int> alteredBlocks { 0 };

private:
    std::atomic<bool> stopRequested { false };
    std::thread thread;
};

} // namespace

// The sealed environment keeps the control loop quiet: the plug-in lives in
// this process and reads the same environment.
TEST(HostedEditor, OpensAndClosesRepeatedlyWhileAudioRuns)
{
    ScopedEnvironment environment;
    environment.unset("KELVORA_EDITOR_SNAPSHOT");

    const auto instance = createKelvora();
    ASSERT_NE(instance, nullptr);
    ASSERT_TRUE(instance->hasEditor());
    instance->prepareToPlay(48000.0, 512);

    AudioThread audio(*instance);
    auto* transmit = parameterNamed(*instance, "Transmit");
    ASSERT_NE(transmit, nullptr);

    for (int round = 0; round < 24; ++round)
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor(instance->createEditorIfNeeded());
        ASSERT_NE(editor, nullptr) << "round " << round;
        EXPECT_EQ(editor->getWidth(), 620);
        EXPECT_EQ(editor->getHeight(), 408);

        // Some rounds live long enough for the refresh timer to fire a few
        // times, others close at once.
        pumpFor(round % 3 == 0 ? 120 : 10);

        // The parameter the editor's button is bound to moves from the host's side.
        if (round % 4 == 1)
        {
            transmit->setValueNotifyingHost(1.0f);
            pumpFor(10);
            transmit->setValueNotifyingHost(0.0f);
        }

        editor.reset();
        pumpFor(5);
    }

    audio.stop();
    EXPECT_GT(audio.blocks.load(), 0);
    EXPECT_EQ(audio.alteredBlocks.load(), 0);
}

TEST(HostedEditor, WritesThePngSnapshotOfItsFirstFrame)
{
    // scripts/snapshot.sh names the file for the README's picture; otherwise a
    // scratch file does.
    const auto requested = juce::SystemStats::getEnvironmentVariable("KELVORA_EDITOR_SNAPSHOT", {});
    const auto target = requested.isNotEmpty() ? juce::File::getCurrentWorkingDirectory().getChildFile(requested)
                                               : SealedEnvironment::current().freshDirectory("editor").getChildFile("snapshots/editor.png");
    ScopedEnvironment environment;
    environment.set("KELVORA_EDITOR_SNAPSHOT", target.getFullPathName().toStdString());
    target.deleteFile();

    const auto instance = createKelvora();
    ASSERT_NE(instance, nullptr);
    instance->prepareToPlay(48000.0, 512);
    instance->updateTrackProperties({ juce::String("Vocal"), std::nullopt });

    // Audio played while a first editor is open raises the peaks; the peaks of
    // the blocks after its last refresh wait for the next editor's first one.
    {
        ScopedEnvironment noSnapshot;
        noSnapshot.unset("KELVORA_EDITOR_SNAPSHOT");
        std::unique_ptr<juce::AudioProcessorEditor> first(instance->createEditorIfNeeded());
        ASSERT_NE(first, nullptr);
        EXPECT_FALSE(target.exists());

        juce::AudioBuffer<float> buffer(2, 512);
        juce::MidiBuffer midi;
        fillTone(buffer, 0.5f, 0.25f);
        instance->processBlock(buffer, midi);
    }

    std::unique_ptr<juce::AudioProcessorEditor> editor(instance->createEditorIfNeeded());
    ASSERT_NE(editor, nullptr);
    ASSERT_TRUE(target.existsAsFile());

    const auto image = juce::ImageFileFormat::loadFrom(target);
    ASSERT_TRUE(image.isValid());
    EXPECT_EQ(image.getWidth(), 620);
    EXPECT_EQ(image.getHeight(), 408);

    // The meter bars show the levels taken by the first refresh: the left bar
    // (about -6 dB) reaches further than the right one (about -12 dB). Rows
    // at y 149 + 19 and 149 + 48, bars from x 24 + 32.
    const auto barEnd = [&image](int y) {
        int end = 0;
        for (int x = 56; x < 24 + 460; ++x)
            if (image.getPixelAt(x, y).getGreen() > 0x70)
                end = x;
        return end;
    };
    EXPECT_NEAR(barEnd(149 + 19), 56 + 385, 3);
    EXPECT_NEAR(barEnd(149 + 48), 56 + 342, 3);
}
