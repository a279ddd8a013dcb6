// The processor against the project's own Bridge, installed and started by
// the processor's autostart: what the editor shows (status, share link,
// listener count) follows the real Bridge as a listen page comes and goes.
// The hosted bundle's end-to-end test covers the same path from outside, where
// this published state cannot be read.
#include "core/KelvoraProcessor.h"
#include "core/Parameters.h"
#include "support/InstalledBridge.h"

#include <gtest/gtest.h>

#include <optional>

TEST(ProcessorBridgeEndToEnd, PublishesTheConnectedStatusTheLinkAndTheListenerCount)
{
    KELVORA_END_TO_END_PREREQUISITES();

    const InstalledBridge bridge;
    const auto installFailure = bridge.install();
    ASSERT_TRUE(installFailure.isEmpty()) << installFailure;

    auto processor = std::make_unique<KelvoraProcessor>();
    juce::AudioProcessor::TrackProperties track;
    track.name = "Lead vocal";
    processor->updateTrackProperties(track);
    processor->parameters.getParameter(parameterIds::send)->setValueNotifyingHost(1.0f);
    processor->setNonRealtime(false);
    processor->prepareToPlay(RealTimePlayer::sampleRate, RealTimePlayer::blockSize);

    std::optional<RealTimePlayer> player;
    player.emplace(*processor);

    ASSERT_TRUE(pumpUntil([&] { return processor->connection().status == "Conectado / servico publico"; }, 30000))
        << processor->connection().status << "\nBridge log:\n" << bridge.log();
    const auto published = processor->connection();
    EXPECT_TRUE(published.connected);
    EXPECT_TRUE(published.link.startsWith("http://127.0.0.1:")) << published.link;
    EXPECT_EQ(published.listeners, 0);

    ListenChecker checker(bridge);
    ASSERT_TRUE(checker.started());
    const auto ready = checker.awaitStep("ready", 60000);
    ASSERT_EQ(ready["step"].toString(), "ready") << juce::JSON::toString(ready, true);
    EXPECT_EQ(ready["link"].toString(), published.link) << "the page opened is the link the producer copies";
    EXPECT_EQ(ready["channels"][0]["name"].toString(), "Lead vocal");
    EXPECT_TRUE(pumpUntil([&] { return processor->connection().listeners == 1; }, 5000))
        << "listeners: " << processor->connection().listeners;

    player->startTone();
    const auto tone = checker.awaitStep("tone", 40000);
    ASSERT_EQ(tone["step"].toString(), "tone") << juce::JSON::toString(tone, true);
    EXPECT_NEAR(static_cast<double>(tone["frequency"]), RealTimePlayer::toneHz, 5.0);

    player.reset();
    processor.reset();
    const auto removed = checker.awaitStep("removed", 40000);
    EXPECT_EQ(removed["step"].toString(), "removed") << juce::JSON::toString(removed, true);
    checker.waitForExit(10000);
}
