// Packets on the wire: what a receiver on 127.0.0.1 gets from a streaming processor.
#include "streaming/StreamingFixture.h"

#include "streaming/AudioPort.h"

#include <cstring>

namespace
{
// The name field as a packet should carry it: the text, then zeros up to 64 bytes. The text must
// not be longer than that.
std::vector<std::uint8_t> nameBytes(const std::string& text)
{
    std::vector<std::uint8_t> field(64, 0);
    std::copy(text.begin(), text.end(), field.begin());
    return field;
}

// Compares the bit patterns, which is stricter than ==: 0.0 and -0.0 differ here, and a NaN
// matches itself.
bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; }
} // namespace

TEST_F(StreamingTest, EachBlockIsCutIntoConsecutivePacketsOfAtMost480Frames)
{
    setSend(true);

    struct Case
    {
        int blockSize;
        std::vector<std::uint32_t> frames;
    };
    const Case cases[] = {
        { 480, { 480 } },
        { 481, { 480, 1 } },
        { 512, { 480, 32 } },
        { 1024, { 480, 480, 64 } },
        { 1, { 1 } },
    };

    // Runs on through all the cases, because a new block does not restart the numbering: the five
    // blocks make 1 + 2 + 2 + 3 + 1 = 9 packets, numbered 0 to 8.
    std::uint32_t expectedSequence = 0;
    for (const auto& c : cases)
    {
        auto block = ramp(2, c.blockSize, static_cast<float>(expectedSequence));
        // Kept from before the call, as processBlock works in place: the packets must match the
        // samples that went in, and so must the block that comes out.
        const auto input = block;
        process(block);

        int offset = 0;
        for (const auto frames : c.frames)
        {
            const auto datagram = receiver.receive();
            ASSERT_TRUE(datagram.has_value()) << "block of " << c.blockSize;
            // A block of 481 frames gives datagrams of 3936 and 104 bytes: the last one is only as
            // long as its frames need.
            ASSERT_EQ(datagram->size(), 96u + 8u * frames);

            const auto packet = parsePacket(*datagram);
            EXPECT_EQ(packet.magic, "KLV1");
            EXPECT_EQ(packet.instanceId, processor->instanceId);
            EXPECT_EQ(packet.sampleRate, 48000u);
            EXPECT_EQ(packet.sequence, expectedSequence++);
            EXPECT_EQ(packet.frameCount, frames);
            EXPECT_EQ(packet.channelName, nameBytes("Channel"));

            for (int j = 0; j < static_cast<int>(frames); ++j)
            {
                ASSERT_TRUE(sameBits(packet.left[static_cast<size_t>(j)], input.getSample(0, offset + j)));
                ASSERT_TRUE(sameBits(packet.right[static_cast<size_t>(j)], input.getSample(1, offset + j)));
            }
            // Each packet continues at the frame after the previous one's last, so a lost or
            // repeated frame at a cut fails the sample comparison.
            offset += static_cast<int>(frames);
        }
        EXPECT_TRUE(bitExact(block, input));
    }
    EXPECT_TRUE(nothingElseSent());
}

TEST_F(StreamingTest, CarriesTheHostRateTruncatedToWholeHertz)
{
    setSend(true);
    // Transmit stays on while the rate changes, and each packet must carry the rate of the latest
    // prepareToPlay. 44100.9 and 22050.5 show that the fraction is dropped.
    for (const auto& [rate, carried] : { std::pair { 44100.0, 44100u }, { 44100.9, 44100u }, { 96000.0, 96000u }, { 22050.5, 22050u } })
    {
        processor->prepareToPlay(rate, 480);
        auto block = ramp(2, 480);
        process(block);
        const auto datagram = receiver.receive();
        ASSERT_TRUE(datagram.has_value());
        EXPECT_EQ(parsePacket(*datagram).sampleRate, carried) << rate;
    }
}

TEST_F(StreamingTest, MonoTracksCarryTheirChannelOnBothSides)
{
    ASSERT_TRUE(processor->setBusesLayout(layoutOf(juce::AudioChannelSet::mono(), juce::AudioChannelSet::mono())));
    setSend(true);

    auto block = ramp(1, 512);
    process(block);

    // 512 frames arrive as 480 + 32, so the copy to the right side is checked in a full packet and
    // in a short one.
    for (const auto frames : { 480u, 32u })
    {
        const auto datagram = receiver.receive();
        ASSERT_TRUE(datagram.has_value());
        const auto packet = parsePacket(*datagram);
        ASSERT_EQ(packet.frameCount, frames);
        for (size_t j = 0; j < frames; ++j)
            ASSERT_TRUE(sameBits(packet.left[j], packet.right[j]));
        // The second packet starts at frame 480 of the block.
        EXPECT_EQ(packet.left[0], block.getSample(0, frames == 480u ? 0 : 480));
    }
}

TEST_F(StreamingTest, StampsTheCurrentChannelNameIntoEveryPacket)
{
    setSend(true);

    struct Case
    {
        juce::String label;
        std::string carried;
    };
    const Case cases[] = {
        { "Vocals", "Vocals" },
        { "", "" },
        { juce::String(std::string(70, 'n')), std::string(63, 'n') },
    };

    for (const auto& c : cases)
    {
        {
            // As the host would set it: taken without trimming or a limit.
            const juce::ScopedLock lock(processor->labelLock);
            processor->channelLabel = c.label;
        }
        auto block = ramp(2, 480);
        process(block);
        // Received before the next label is set: the name is stamped on sending, so a later label
        // could otherwise end up in this packet.
        const auto datagram = receiver.receive();
        ASSERT_TRUE(datagram.has_value());
        EXPECT_EQ(parsePacket(*datagram).channelName, nameBytes(c.carried)) << c.label;
    }
}

TEST_F(StreamingTest, ARenameShowsInPacketsCapturedBeforeIt)
{
    setSend(true);
    {
        // Holding the name stalls the sender at its first packet.
        const juce::ScopedLock stall(processor->labelLock);
        // 960 frames make two chunks, both queued under the old name while the lock is held. The
        // name changes before the lock is released, so finding the new one in both packets shows
        // that it is read on sending, not on capture.
        auto block = ramp(2, 960);
        process(block);
        processor->channelLabel = "Renamed";
    }

    for (int i = 0; i < 2; ++i)
    {
        const auto datagram = receiver.receive();
        ASSERT_TRUE(datagram.has_value());
        EXPECT_EQ(parsePacket(*datagram).channelName, nameBytes("Renamed"));
    }
}

TEST_F(StreamingTest, NothingIsSentWhileTransmitIsOffOrTheHostRendersOffline)
{
    auto block = ramp(2, 1024);
    process(block);
    EXPECT_FALSE(processor->audioSeenWhileSending.load());
    EXPECT_EQ(processor->packetSequence, 0u);

    setSend(true);
    processor->setNonRealtime(true);
    // Offline rendering closes the gate even with Transmit on, and a block turned away there uses
    // up no sequence number.
    process(block);
    EXPECT_FALSE(processor->audioSeenWhileSending.load());
    EXPECT_EQ(processor->packetSequence, 0u);

    // The first datagram ever to arrive is the first of this block's three.
    processor->setNonRealtime(false);
    // 1024 frames make 480 + 480 + 64, hence three datagrams. Their numbers start at 0 because the
    // two blocks before took none.
    process(block);
    const auto datagrams = receiver.receiveNext(3);
    ASSERT_EQ(datagrams.size(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(parsePacket(datagrams[i]).sequence, i);
    EXPECT_TRUE(nothingElseSent());
    EXPECT_TRUE(processor->audioSeenWhileSending.load());
}

TEST_F(StreamingTest, PacketsQueuedBeforeTransmitWentOffAreDroppedUnsent)
{
    setSend(true);
    {
        const juce::ScopedLock stall(processor->labelLock);
        auto block = ramp(2, 1440);
        process(block);
        // 1440 frames are three chunks, and all of them still count as ready: the stalled sender
        // has not given back even its first entry.
        ASSERT_EQ(processor->packetFifo.getNumReady(), 3);
        // Switched off with the lock still held, so the sender cannot get a packet out before the
        // change.
        setSend(false);
    }

    // The queue must be empty before Transmit goes on again, or chunks left from the first block
    // could still be sent.
    ASSERT_TRUE(waitUntilDrained());

    // Switched on again, the stream goes on after the dropped numbers, and
    // its packet is the first to arrive: none of the dropped ones came before.
    setSend(true);
    auto block = ramp(2, 480);
    process(block);
    const auto datagram = receiver.receive();
    ASSERT_TRUE(datagram.has_value());
    // The dropped chunks had taken 0, 1 and 2, and those numbers are not used again, so a listener
    // sees the gap.
    EXPECT_EQ(parsePacket(*datagram).sequence, 3u);
}

TEST_F(StreamingTest, WithoutAListenerPacketsAreStillConsumedAndALateListenerGetsTheNextOnes)
{
    // Binds a port to learn its number and gives it up on return, so at first nobody listens
    // there.
    const auto unusedPort = [] {
        UdpReceiver probe;
        return probe.port();
    }();
    environment.set("KELVORA_UDP_PORT", std::to_string(unusedPort));
    // Built after the variable is set, so that it uses the new port. The assignment destroys the
    // fixture's first processor only once the new one exists.
    processor = std::make_unique<KelvoraProcessor>();
    ASSERT_TRUE(waitUntil([this] { return processor->bridgeVerified.load(); }));
    setSend(true);

    // One packet per block, and 50 are well below the queue's 255 entries, so none is skipped even
    // if the sender lags and the numbers 0 to 49 are all taken.
    for (int i = 0; i < 50; ++i)
    {
        auto block = ramp(2, 480);
        process(block);
    }
    ASSERT_TRUE(waitUntilDrained());

    // Opened only after the queue has drained, so the earlier packets are gone and the first to
    // arrive must be number 50.
    UdpReceiver late(unusedPort);
    ASSERT_TRUE(late.isBound());
    auto block = ramp(2, 480);
    process(block);
    const auto datagram = late.receive();
    ASSERT_TRUE(datagram.has_value());
    EXPECT_EQ(parsePacket(*datagram).sequence, 50u);
}

TEST(AudioPort, IsReadLikeAtoiAndFallsBackToTheDefault)
{
    struct Case
    {
        const char* text;
        int port;
    };
    // As with atoi, leading space and a plus sign are accepted and reading stops at the first
    // character that is no digit. A result outside 1 to 65535, or no number at all, gives the
    // default.
    const Case cases[] = {
        { "", 49160 },      { "0", 49160 },          { "-5", 49160 },     { "65536", 49160 },
        { "abc", 49160 },   { "50000", 50000 },      { " 50000", 50000 }, { "+50000", 50000 },
        { "50000abc", 50000 }, { "65535", 65535 },   { "1", 1 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(audioPortFromText(c.text), c.port) << '"' << c.text << '"';
}

TEST(AudioPort, ComesFromTheEnvironmentWithTheDefaultWhenUnset)
{
    ScopedEnvironment environment;
    // Unset first, so that a value from the surrounding environment cannot stand in for the
    // default.
    environment.unset("KELVORA_UDP_PORT");
    EXPECT_EQ(configuredAudioPort(), 49160);
    environment.set("KELVORA_UDP_PORT", " +50001xyz");
    EXPECT_EQ(configuredAudioPort(), 50001);
}

// The variable's spellings reach a real receiver on that port.
TEST(AudioPort, DatagramsGoToThePortTheVariableNames)
{
    UdpReceiver receiver;
    ASSERT_TRUE(receiver.isBound());
    const auto port = std::to_string(receiver.port());
    FakeBridge bridge;
    // The bridge and every processor below get the same configuration directory.
    const auto config = SealedEnvironment::current().freshDirectory("bridge").getFullPathName().toStdString();
    bridge.becomeBridgeOf(config);

    // Each spelling gets a new processor, since the variables are set before it is built. The
    // environment is declared first and so outlives the processor in every pass.
    for (const auto& value : { port, " " + port, "+" + port, port + "abc" })
    {
        ScopedEnvironment environment;
        environment.set("KELVORA_UDP_PORT", value);
        environment.set("KELVORA_DISABLE_AUTOSTART", "1");
        environment.set("KELVORA_CONFIG_DIR", config);
        environment.set("KELVORA_CONTROL_PORT", std::to_string(bridge.port()));
        const auto processor = std::make_unique<KelvoraProcessor>();
        ASSERT_TRUE(waitUntil([&] { return processor->bridgeVerified.load(); }));
        processor->parameters.getParameter("send")->setValueNotifyingHost(1.0f);

        juce::AudioBuffer<float> block(2, 480);
        // Silence is enough here: a cleared block is sent like any other, and only its arrival
        // matters.
        block.clear();
        juce::MidiBuffer midi;
        processor->processBlock(block, midi);
        EXPECT_TRUE(receiver.receive().has_value()) << '"' << value << '"';
    }
}
