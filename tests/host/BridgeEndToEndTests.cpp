// End to end with the project's own Bridge: the hosted Kelvora.vst3 streams
// a 1 kHz tone with Transmit on and no Bridge running; its autostart
// launches the Bridge installed by scripts/install-bridge.sh; a listen page
// in headless Chromium hears the tone; destroying the instance takes its
// channel off the page.
#include "host/HostFixture.h"
#include "support/InstalledBridge.h"

#include <iostream>
#include <optional>

namespace
{
// With "KELVORA_EDITOR_SNAPSHOT" set by the caller, an editor opened now
// writes the PNG of its first frame: the connected status, the share link and
// the listener count, as the producer sees them.
void snapshotEditor(juce::AudioPluginInstance& instance)
{
    const auto path = juce::SystemStats::getEnvironmentVariable("KELVORA_EDITOR_SNAPSHOT", {});
    if (path.isEmpty())
        return;

    juce::File(path).deleteFile();
    std::unique_ptr<juce::AudioProcessorEditor> editor(instance.createEditorIfNeeded());
    ASSERT_NE(editor, nullptr);
    EXPECT_TRUE(pumpUntil([&] { return juce::File(path).existsAsFile(); }, 10000));
}
} // namespace

TEST(HostedBridgeEndToEnd, AListenPageHearsTheToneThroughTheAutostartedBridge)
{
    KELVORA_END_TO_END_PREREQUISITES();

    const InstalledBridge bridge;
    const auto installFailure = bridge.install();
    ASSERT_TRUE(installFailure.isEmpty()) << installFailure;
    ASSERT_FALSE(bridge.configDirectory().exists()) << "no Bridge before the plug-in starts one";

    auto instance = createKelvora(RealTimePlayer::sampleRate, RealTimePlayer::blockSize);
    ASSERT_NE(instance, nullptr);
    juce::AudioProcessor::TrackProperties track;
    track.name = "Sine 1 kHz";
    instance->updateTrackProperties(track);
    parameterNamed(*instance, "Transmit")->setValueNotifyingHost(1.0f);
    instance->prepareToPlay(RealTimePlayer::sampleRate, RealTimePlayer::blockSize);

    std::optional<RealTimePlayer> player;
    player.emplace(*instance);
    ListenChecker checker(bridge);
    ASSERT_TRUE(checker.started());

    const auto ready = checker.awaitStep("ready", 60000);
    ASSERT_EQ(ready["step"].toString(), "ready") << juce::JSON::toString(ready, true);
    EXPECT_TRUE(bridge.log().contains("running")) << "the autostart's Bridge wrote its log";
    EXPECT_EQ(static_cast<int>(ready["listeners"]), 1);
    EXPECT_EQ(ready["channels"][0]["name"].toString(), "Sine 1 kHz");
    EXPECT_TRUE(ready["link"].toString().startsWith("http://127.0.0.1:"));

    // The page settles on its playout target before the tone starts, so the
    // latency printed below is the steady one, not the start-up transient.
    pumpFor(3000);
    snapshotEditor(*instance);
    player->startTone();
    const auto tone = checker.awaitStep("tone", 40000);
    ASSERT_EQ(tone["step"].toString(), "tone") << juce::JSON::toString(tone, true);
    EXPECT_NEAR(static_cast<double>(tone["frequency"]), RealTimePlayer::toneHz, 5.0);
    EXPECT_NEAR(static_cast<double>(tone["peakDb"]), -6.02, 0.5);
    const auto latencyMs = static_cast<juce::int64>(static_cast<double>(tone["onsetEpochMs"])) - player->toneStartMs();
    std::cout << "plug-in input to listen page output: " << latencyMs << " ms (latency target 60 ms)" << std::endl;

    player.reset();
    instance->releaseResources();
    instance.reset();
    const auto removed = checker.awaitStep("removed", 40000);
    EXPECT_EQ(removed["step"].toString(), "removed") << juce::JSON::toString(removed, true);
    checker.waitForExit(10000);
}
