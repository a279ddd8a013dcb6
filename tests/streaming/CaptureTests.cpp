// The audio callback's side of the queue, checked on the queue itself. The
// sender is held still by holding the channel name's lock, which it takes for
// every packet: nothing here races it.
#include "streaming/StreamingFixture.h"

#include <limits>

namespace
{
constexpr int capacity = packetQueueSize - 1;
} // namespace

TEST_F(StreamingTest, AFullQueueSkipsChunksWithoutTakingSequenceNumbers)
{
    setSend(true);
    auto block = ramp(2, 480 * 10);
    const auto input = block;
    {
        const juce::ScopedLock stall(processor->labelLock);
        for (int i = 0; i < 30; ++i)
            process(block);

        EXPECT_EQ(processor->packetFifo.getNumReady(), capacity);
        EXPECT_EQ(processor->packetSequence, static_cast<std::uint32_t>(capacity));
        EXPECT_TRUE(bitExact(block, input)) << "output changed with the queue full";

        // The first 255 chunks sit in slots 0 to 254, in order; the rest were skipped.
        for (int i = 0; i < capacity; ++i)
        {
            const auto* bytes = processor->packetSlots[static_cast<size_t>(i)].bytes.data();
            ASSERT_EQ(packet::readUInt32(bytes + packet::sequenceOffset), static_cast<std::uint32_t>(i));
            float firstLeft = 0.0f;
            std::memcpy(&firstLeft, bytes + packetHeaderSize, 4);
            ASSERT_EQ(firstLeft, input.getSample(0, (i % 10) * 480));
        }
    }

    // The first packet queued after the sender freed entries has no gap before it.
    ASSERT_TRUE(waitUntilDrained());
    EXPECT_EQ(processor->packetSequence, static_cast<std::uint32_t>(capacity));

    // The backlog leaves back to back, in order. The burst may overflow the
    // receiving socket's buffer, so only the order is checked, and packets
    // queued after it mark its end: the first of them to arrive ends the
    // backlog. One sent while the buffer is still full is lost as well, so a
    // marker that has not come within a while is followed by another.
    constexpr int markerAttempts = 20, markerWaitMs = 200;
    std::vector<std::uint32_t> backlog;
    std::optional<std::uint32_t> marker;
    for (int attempt = 0; attempt < markerAttempts && ! marker; ++attempt)
    {
        auto next = ramp(2, 480);
        process(next);
        while (! marker)
        {
            const auto datagram = receiver.receive(markerWaitMs);
            if (! datagram)
                break;
            const auto sequence = parsePacket(*datagram).sequence;
            if (sequence < static_cast<std::uint32_t>(capacity))
                backlog.push_back(sequence);
            else
                marker = sequence;
        }
    }
    ASSERT_TRUE(marker.has_value());
    EXPECT_LT(*marker, static_cast<std::uint32_t>(capacity + markerAttempts));
    ASSERT_FALSE(backlog.empty());
    EXPECT_EQ(backlog.front(), 0u);
    for (size_t i = 1; i < backlog.size(); ++i)
        ASSERT_GT(backlog[i], backlog[i - 1]);
}

TEST_F(StreamingTest, TheSequenceWrapsAfterItsLargestValue)
{
    setSend(true);
    processor->packetSequence = 0xffffffffu;
    auto block = ramp(2, 960);
    process(block);

    const auto datagrams = receiver.receiveNext(2);
    ASSERT_EQ(datagrams.size(), 2u);
    EXPECT_EQ(parsePacket(datagrams[0]).sequence, 0xffffffffu);
    EXPECT_EQ(parsePacket(datagrams[1]).sequence, 0u);
    EXPECT_TRUE(nothingElseSent());
}

TEST_F(StreamingTest, AnEmptyBlockMarksAudioSeenButQueuesNothing)
{
    setSend(true);
    processor->metersActive = true;
    processor->peakLeft = 0.25f;

    juce::AudioBuffer<float> empty(2, 0);
    process(empty);

    EXPECT_TRUE(processor->audioSeenWhileSending.load());
    EXPECT_EQ(processor->packetSequence, 0u);
    EXPECT_EQ(processor->peakLeft.load(), 0.25f);
    EXPECT_EQ(processor->peakRight.load(), 0.0f);
}

TEST_F(StreamingTest, MetersRiseOnlyWhileAnEditorWatches)
{
    juce::AudioBuffer<float> block(2, 256);
    block.clear();
    block.setSample(0, 10, -0.75f);
    block.setSample(1, 200, 0.5f);

    process(block);
    EXPECT_EQ(processor->peakLeft.load(), 0.0f);
    EXPECT_EQ(processor->peakRight.load(), 0.0f);

    processor->metersActive = true;
    process(block);
    EXPECT_EQ(processor->peakLeft.load(), 0.75f);
    EXPECT_EQ(processor->peakRight.load(), 0.5f);

    // A quieter block never lowers a peak that nobody has taken yet.
    block.applyGain(0.1f);
    process(block);
    EXPECT_EQ(processor->peakLeft.load(), 0.75f);

    // Offline rendering still feeds the meters.
    processor->peakLeft = 0.0f;
    processor->setNonRealtime(true);
    process(block);
    EXPECT_FLOAT_EQ(processor->peakLeft.load(), 0.075f);
}

TEST_F(StreamingTest, AMonoBufferFeedsBothMeters)
{
    ASSERT_TRUE(processor->setBusesLayout(layoutOf(juce::AudioChannelSet::mono(), juce::AudioChannelSet::mono())));
    processor->metersActive = true;

    juce::AudioBuffer<float> block(1, 64);
    block.clear();
    block.setSample(0, 3, 0.6f);
    process(block);
    EXPECT_EQ(processor->peakLeft.load(), 0.6f);
    EXPECT_EQ(processor->peakRight.load(), 0.6f);
}

TEST_F(StreamingTest, AClearedBufferReadsAsSilenceToTheMetersButIsStillSent)
{
    setSend(true);
    processor->metersActive = true;
    processor->peakLeft = 0.3f;

    juce::AudioBuffer<float> block(2, 480);
    block.clear(); // carries the cleared flag
    process(block);

    EXPECT_EQ(processor->peakLeft.load(), 0.3f);
    EXPECT_EQ(processor->peakRight.load(), 0.0f);

    const auto datagram = receiver.receive();
    ASSERT_TRUE(datagram.has_value());
    const auto packet = parsePacket(*datagram);
    EXPECT_EQ(packet.frameCount, 480u);
    EXPECT_TRUE(std::all_of(packet.left.begin(), packet.left.end(), [](float s) { return juce::exactlyEqual(s, 0.0f); }));
}

// The header's rate field for any rate a host may pass: NaN and negative
// rates give 0, rates beyond the field's range its largest value.
TEST_F(StreamingTest, EveryHostRateGivesADefinedRateField)
{
    const struct
    {
        double rate;
        std::uint32_t field;
    } cases[] = {
        { std::numeric_limits<double>::quiet_NaN(), 0u },
        { -1.0, 0u },
        { -std::numeric_limits<double>::infinity(), 0u },
        { 0.0, 0u },
        { 44100.0, 44100u },
        { 4294967295.0, 4294967295u },
        { 4.3e9, 4294967295u },
        { std::numeric_limits<double>::infinity(), 4294967295u },
    };

    setSend(true);
    for (const auto& c : cases)
    {
        processor->prepareToPlay(c.rate, 480);
        auto block = ramp(2, 480);
        process(block);

        const auto datagram = receiver.receive();
        ASSERT_TRUE(datagram.has_value()) << c.rate;
        EXPECT_EQ(parsePacket(*datagram).sampleRate, c.field) << c.rate;
    }
}
