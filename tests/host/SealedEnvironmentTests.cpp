// The environment every suite runs in, seen from a hosted Kelvora: what it
// sends and where it looks stay inside this test process.
#include "FakeBridge.h"
#include "host/HostFixture.h"
#include "support/Environment.h"
#include "support/SealedEnvironment.h"
#include "support/Wait.h"

#include <cstring>

namespace
{
juce::String variable(const char* name) { return juce::SystemStats::getEnvironmentVariable(name, {}); }
} // namespace

TEST(SealedEnvironment, KeepsAHostedInstanceOffThisMachinesKelvora)
{
    auto& sealed = SealedEnvironment::current();

    for (const auto* name : { "KELVORA_CONFIG_DIR", "KELVORA_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME" })
        EXPECT_TRUE(juce::File(variable(name)).isAChildOf(sealed.scratchArea())) << name << "=" << variable(name);
    EXPECT_EQ(variable("KELVORA_DISABLE_AUTOSTART"), "1");

    // Nothing answers on the control port.
    EXPECT_EQ(variable("KELVORA_CONTROL_PORT"), juce::String(sealed.controlPort()));
    juce::StreamingSocket probe;
    EXPECT_FALSE(probe.connect("127.0.0.1", sealed.controlPort(), 2000));

    // An instance left with Transmit on streams to this process, not to a
    // Bridge. It streams only once a Bridge has proved it wrote the token
    // file: a fake one does, and the audio port stays the sealed one.
    FakeBridge bridge;
    const auto config = sealed.freshDirectory("config").getFullPathName().toStdString();
    bridge.becomeBridgeOf(config);
    ScopedEnvironment environment;
    environment.set("KELVORA_CONFIG_DIR", config);
    environment.set("KELVORA_CONTROL_PORT", std::to_string(bridge.port()));
    const auto instance = createKelvora(48000.0, 480);
    ASSERT_NE(instance, nullptr);
    ASSERT_TRUE(waitUntil([&] { return bridge.countOf("GET") > 0; })) << "the fake Bridge was never verified";
    const auto label = "sealed " + juce::Uuid().toString();
    instance->updateTrackProperties({ label, std::nullopt });
    parameterNamed(*instance, "Transmit")->setValueNotifyingHost(1.0f);
    instance->prepareToPlay(48000.0, 480);
    juce::AudioBuffer<float> block(2, 480);
    block.clear();
    juce::MidiBuffer midi;
    instance->processBlock(block, midi);

    // Other tests of this process may have sent there before; this instance's
    // packet carries its own track name.
    std::vector<std::uint8_t> name(64, 0);
    std::memcpy(name.data(), label.toRawUTF8(), static_cast<size_t>(label.getNumBytesAsUTF8()));
    bool arrived = false;
    for (int i = 0; i < 1000 && ! arrived; ++i)
    {
        const auto datagram = sealed.audioPortSink().receive();
        if (! datagram)
            break;
        arrived = parsePacket(*datagram).channelName == name;
    }
    EXPECT_TRUE(arrived);
    instance->releaseResources();
}
