// The golden packets: datagrams the processor really sends, byte for byte,
// kept in tests/data/packets.bin, which the Bridge's suites parse too. A
// change of the layout on either side fails against the same file.
//
// The file holds each datagram behind its length (u32, little-endian). It is
// rewritten, instead of compared, when KELVORA_WRITE_GOLDEN is set.
#include "streaming/StreamingFixture.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <numeric>

namespace
{
const juce::File goldenFile { juce::String(KELVORA_TEST_DATA_DIR) + "/packets.bin" };

juce::MemoryBlock framed(const std::vector<Datagram>& datagrams)
{
    juce::MemoryOutputStream out;
    for (const auto& datagram : datagrams)
    {
        out.writeInt(static_cast<int>(datagram.size()));
        out.write(datagram.data(), datagram.size());
    }
    return out.getMemoryBlock();
}
} // namespace

// Two 512-frame host callbacks at 48 kHz (each sent as 480 + 32 frames)
// across the sequence's wrap, with a two-byte character in the name; frame
// n of the stream carries n / 2048 on the left and -n / 4096 on the right,
// all exact in 32-bit floats. The instance id is random and fixed before the
// processor's threads start, so the file holds c0 c1 ... cf in its place.
TEST_F(StreamingTest, TheGoldenPacketsAreWhatTheProcessorSends)
{
    {
        const juce::ScopedLock lock(processor->labelLock);
        processor->channelLabel = juce::String::fromUTF8("Voz \xc3\xa9");
    }
    processor->prepareToPlay(48000.0, 512);
    processor->packetSequence = 0xfffffffeu;
    setSend(true);

    constexpr int blockSize = 512;
    for (int block = 0; block < 2; ++block)
    {
        juce::AudioBuffer<float> buffer(2, blockSize);
        for (int i = 0; i < blockSize; ++i)
        {
            const auto frame = static_cast<float>(block * blockSize + i);
            buffer.setSample(0, i, frame / 2048.0f);
            buffer.setSample(1, i, -frame / 4096.0f);
        }
        process(buffer);
    }

    std::vector<Datagram> datagrams;
    for (int i = 0; i < 4; ++i)
    {
        auto datagram = receiver.receive();
        ASSERT_TRUE(datagram.has_value()) << "packet " << i;
        ASSERT_TRUE(std::equal(processor->instanceId.begin(), processor->instanceId.end(),
                               datagram->begin() + packet::instanceIdOffset))
            << "packet " << i << " names another instance";
        std::iota(datagram->begin() + packet::instanceIdOffset,
                  datagram->begin() + packet::instanceIdOffset + static_cast<std::ptrdiff_t>(processor->instanceId.size()),
                  std::uint8_t { 0xc0 });
        datagrams.push_back(std::move(*datagram));
    }
    const auto bytes = framed(datagrams);

    if (const auto* write = std::getenv("KELVORA_WRITE_GOLDEN"); write != nullptr && *write != '\0')
    {
        ASSERT_TRUE(goldenFile.getParentDirectory().createDirectory());
        ASSERT_TRUE(goldenFile.replaceWithData(bytes.getData(), bytes.getSize()));
        GTEST_SKIP() << "wrote " << goldenFile.getFullPathName();
    }

    juce::MemoryBlock golden;
    ASSERT_TRUE(goldenFile.loadFileAsData(golden)) << "cannot read " << goldenFile.getFullPathName();
    ASSERT_EQ(golden.getSize(), bytes.getSize());
    EXPECT_TRUE(golden == bytes) << "the packets differ from " << goldenFile.getFullPathName()
                                 << " (set KELVORA_WRITE_GOLDEN=1 to rewrite it, and update the Bridge)";

    // The same file read back field by field, as the Bridge reads it.
    const auto first = parsePacket(datagrams[0]);
    EXPECT_EQ(first.magic, "KLV1");
    EXPECT_EQ(first.sequence, 0xfffffffeu);
    EXPECT_EQ(first.frameCount, 480u);
    EXPECT_EQ(parsePacket(datagrams[3]).sequence, 1u);
    EXPECT_EQ(parsePacket(datagrams[3]).left.back(), 1023.0f / 2048.0f);
}
