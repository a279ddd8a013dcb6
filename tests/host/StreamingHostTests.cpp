// The hosted plug-in streams what the host plays once Transmit is switched on
// through the host's parameter interface.
#include "host/HostFixture.h"
#include "host/ProvenFakeBridge.h"
#include "support/UdpReceiver.h"
#include "support/Wait.h"

#include <cstring>

TEST(HostedStreaming, TransmitSwitchedOnByTheHostStreamsTheTrack)
{
    UdpReceiver receiver;
    ASSERT_TRUE(receiver.isBound());
    // Audio goes out only once the Bridge has proved it wrote the token file.
    ProvenFakeBridge proven(receiver.port());
    auto& bridge = proven.bridge;

    const auto instance = createKelvora(44100.0, 512);
    ASSERT_NE(instance, nullptr);
    // The status request follows the proof.
    ASSERT_TRUE(waitUntil([&] { return bridge.countOf("GET") > 0; })) << "the fake Bridge was never verified";
    juce::AudioProcessor::TrackProperties track;
    track.name = "Lead Vox";
    instance->updateTrackProperties(track);
    instance->prepareToPlay(44100.0, 512);

    juce::AudioBuffer<float> block(2, 512);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 512; ++i)
            block.setSample(c, i, std::sin(static_cast<float>(i) * 0.05f) * (c == 0 ? 0.5f : -0.25f));
    juce::MidiBuffer midi;

    auto silentRun = block;
    instance->processBlock(silentRun, midi);

    parameterNamed(*instance, "Transmit")->setValueNotifyingHost(1.0f);
    const auto input = block;
    instance->processBlock(block, midi);

    std::vector<ReceivedPacket> packets;
    for (const auto& datagram : receiver.receiveNext(2))
        packets.push_back(parsePacket(datagram));

    // The first packet ever to arrive is this block's: none went out while
    // Transmit was off. A one-frame block afterwards is the next to arrive:
    // the block made exactly two.
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].sequence, 0u) << "sent while Transmit was off";
    juce::AudioBuffer<float> marker(2, 1);
    marker.clear();
    instance->processBlock(marker, midi);
    const auto next = receiver.receive();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(parsePacket(*next).frameCount, 1u);
    EXPECT_EQ(parsePacket(*next).sequence, 2u);

    EXPECT_EQ(packets[0].frameCount, 480u);
    EXPECT_EQ(packets[1].frameCount, 32u);
    EXPECT_EQ(packets[1].sequence, packets[0].sequence + 1);
    EXPECT_EQ(packets[0].instanceId, packets[1].instanceId);

    std::vector<std::uint8_t> name(64, 0);
    std::memcpy(name.data(), "Lead Vox", 8);
    int offset = 0;
    for (const auto& packet : packets)
    {
        EXPECT_EQ(packet.magic, "KLV1");
        EXPECT_EQ(packet.sampleRate, 44100u);
        EXPECT_EQ(packet.channelName, name);
        for (size_t j = 0; j < packet.left.size(); ++j, ++offset)
        {
            ASSERT_EQ(std::memcmp(&packet.left[j], input.getReadPointer(0, offset), 4), 0);
            ASSERT_EQ(std::memcmp(&packet.right[j], input.getReadPointer(1, offset), 4), 0);
        }
    }
    EXPECT_EQ(std::memcmp(block.getReadPointer(0), input.getReadPointer(0), 512 * sizeof(float)), 0);
}
