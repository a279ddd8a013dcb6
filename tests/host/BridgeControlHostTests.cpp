// The hosted plug-in's control loop end to end: a fake Bridge that answers
// "connected" receives the report, and its "faderMaster" reaches the host
// as a parameter change.
#include "FakeBridge.h"
#include "host/HostFixture.h"
#include "support/Environment.h"
#include "support/SealedEnvironment.h"
#include "support/MessageLoop.h"

#include <atomic>

namespace
{
class ParameterEar final : public juce::AudioProcessorParameter::Listener
{
public:
    void parameterValueChanged(int, float newValue) override { lastValue = newValue; }
    void parameterGestureChanged(int, bool) override {}

    std::atomic<float> lastValue { -1.0f };
};
} // namespace

TEST(HostedBridgeControl, ReportsToTheBridgeAndTakesOverItsFaderMaster)
{
    FakeBridge bridge;
    bridge.setStatusReply(200, R"({"state":"connected","link":"https://listen.example/s/e2e","transport":"pcm-wss","version":"0.3.0","listeners":2})");
    bridge.setReportReply(200, "{}");

    const auto config = SealedEnvironment::current().freshDirectory("config");
    config.getChildFile("local-admin.json").replaceWithText(R"({"token":"host-token","pid":1,"nonce":"host-nonce"})");
    bridge.proveToken("host-token", "host-nonce");

    ScopedEnvironment environment;
    environment.set("KELVORA_CONFIG_DIR", config.getFullPathName().toStdString());
    environment.set("KELVORA_CONTROL_PORT", std::to_string(bridge.port()));

    auto instance = createKelvora();
    ASSERT_NE(instance, nullptr);
    auto* faderMaster = parameterNamed(*instance, "Fader Master");
    ASSERT_NE(faderMaster, nullptr);
    ParameterEar ear;
    faderMaster->addListener(&ear);

    ASSERT_TRUE(pumpUntil([&] { return ! bridge.posts().empty(); }));
    const auto report = bridge.posts().front();
    EXPECT_TRUE(juce::String(report.path).matchesWildcard("/api/plugin/" + juce::String::repeatedString("?", 32), false)) << report.path;
    EXPECT_EQ(report.headerValues("Authorization"), std::vector<std::string> { "Bearer host-token" });

    const auto body = juce::JSON::parse(juce::String::fromUTF8(report.body.data(), static_cast<int>(report.body.size())));
    ASSERT_NE(body.getDynamicObject(), nullptr) << report.body;
    EXPECT_FALSE(static_cast<bool>(body["enabled"]));
    EXPECT_TRUE(static_cast<bool>(body["present"]));
    EXPECT_EQ(static_cast<double>(body["latencyMs"]), 60.0);
    EXPECT_FALSE(static_cast<bool>(body["faderMaster"]));
    EXPECT_EQ(body["name"].toString(), "Channel");

    // Now the Bridge says on. The change is made on the control thread, so it
    // reaches the host with a processed block, as a VST3 output parameter
    // change. (The reply waits until the host is running: a change made while
    // the instance is still being set up has no host to go to.)
    instance->prepareToPlay(48000.0, 512);
    bridge.setReportReply(200, R"({"faderMaster":true})");
    juce::AudioBuffer<float> block(2, 512);
    juce::MidiBuffer midi;
    EXPECT_TRUE(pumpUntil([&]
                          {
                              block.clear();
                              instance->processBlock(block, midi);
                              return faderMaster->getValue() >= 0.5f && ear.lastValue.load() >= 0.5f;
                          }));
    instance->releaseResources();

    faderMaster->removeListener(&ear);
    instance.reset();
    EXPECT_EQ(bridge.posts().back().body, R"({"enabled":false,"present":false,"latencyMs":0})");
}
