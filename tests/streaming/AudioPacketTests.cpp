// The byte layout of AudioPacket inside a PacketSlot.
#include "streaming/AudioPacket.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <limits>
#include <numeric>

namespace
{
// Takes the whole 64-byte field, not just the text, so a comparison also covers the padding behind
// the name.
std::vector<std::uint8_t> nameField(const PacketSlot& slot)
{
    const auto* begin = slot.bytes.data() + packet::channelNameOffset;
    return { begin, begin + channelNameSize };
}

// The text must fit the field: std::copy writes into a vector that is already sized and does not
// grow.
std::vector<std::uint8_t> expectedField(const std::string& text)
{
    std::vector<std::uint8_t> field(channelNameSize, 0);
    std::copy(text.begin(), text.end(), field.begin());
    return field;
}
} // namespace

TEST(AudioPacket, ConstantsAndLengths)
{
    EXPECT_EQ(framesPerPacket, 480);
    EXPECT_EQ(packetHeaderSize, 96);
    EXPECT_EQ(channelNameSize, 64);
    EXPECT_EQ(maxPacketSize, 3936);
    EXPECT_EQ(packetQueueSize, 256);
    // A length is the 96-byte header plus two 4-byte samples per frame: 96 + 8 * 32 = 352, and 96
    // + 8 * 480 = 3936, the largest packet.
    EXPECT_EQ(packet::lengthForFrames(1), 104);
    EXPECT_EQ(packet::lengthForFrames(32), 352);
    EXPECT_EQ(packet::lengthForFrames(480), 3936);
    EXPECT_EQ(sizeof(PacketSlot), 3940u);
}

TEST(AudioPacket, HeaderFieldsAreLittleEndianAtTheirOffsets)
{
    PacketSlot slot {};
    // A filler that is not zero, so the loop at the end can tell bytes nobody wrote from bytes
    // written as zero.
    slot.bytes.fill(0xee);

    std::array<std::uint8_t, 16> id {};
    std::iota(id.begin(), id.end(), std::uint8_t { 0xa0 });
    // The sequence has four different bytes, so any wrong byte order shows.
    packet::writeHeader(slot, id, 44100, 0x01020304, 480);

    const auto* b = slot.bytes.data();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), 4), "KLV1");
    EXPECT_TRUE(std::equal(id.begin(), id.end(), b + 4));
    const std::uint8_t rate[] = { 0x44, 0xac, 0x00, 0x00 }; // 44100
    const std::uint8_t sequence[] = { 0x04, 0x03, 0x02, 0x01 };
    const std::uint8_t frames[] = { 0xe0, 0x01, 0x00, 0x00 }; // 480
    EXPECT_TRUE(std::equal(std::begin(rate), std::end(rate), b + 20));
    EXPECT_TRUE(std::equal(std::begin(sequence), std::end(sequence), b + 24));
    EXPECT_TRUE(std::equal(std::begin(frames), std::end(frames), b + 28));
    EXPECT_EQ(packet::readUInt32(b + 24), 0x01020304u);

    // The header writer leaves the name and the samples alone.
    for (int i = 32; i < 120; ++i)
        ASSERT_EQ(b[i], 0xee) << "offset " << i;
}

TEST(AudioPacket, ChannelNameIsCutAt63BytesAndZeroFilled)
{
    const std::string sixtyTwo(62, 'a');

    struct Case
    {
        const char* what;
        juce::String name;
        std::string expected;
    };
    const Case cases[] = {
        { "default name", "Channel", "Channel" },
        { "empty", "", "" },
        { "63 bytes", juce::String(std::string(63, 'b')), std::string(63, 'b') },
        { "70 characters", juce::String(std::string(70, 'c')), std::string(63, 'c') },
        // A two-byte character straddling the limit keeps only its first byte.
        { "split character", juce::String::fromUTF8((sixtyTwo + "\xc3\xa9z").c_str()), sixtyTwo + "\xc3" },
        { "multi-byte fits", juce::String::fromUTF8("\xe2\x82\xac uro"), "\xe2\x82\xac uro" },
    };

    for (const auto& c : cases)
    {
        PacketSlot slot {};
        // Starting from 0xff proves that the zeros behind the name are written by the call and
        // were not there before.
        slot.bytes.fill(0xff);
        packet::writeChannelName(slot, c.name);
        EXPECT_EQ(nameField(slot), expectedField(c.expected)) << c.what;
        // Offset 95 is the field's last byte (32 + 63) and stays zero even for the 70-character
        // name; 31 and 96 are the neighbours on either side, which must keep the filler.
        EXPECT_EQ(slot.bytes[95], 0) << c.what;
        EXPECT_EQ(slot.bytes[31], 0xff) << c.what;
        EXPECT_EQ(slot.bytes[96], 0xff) << c.what;
    }
}

TEST(AudioPacket, ShorterNameOverwritesALongerOne)
{
    PacketSlot slot {};
    packet::writeChannelName(slot, juce::String(std::string(63, 'x')));
    // "Bass" covers 4 of the 63 x's; only the zero fill removes the other 59.
    packet::writeChannelName(slot, "Bass");
    EXPECT_EQ(nameField(slot), expectedField("Bass"));
}

// Evaluated by the compiler, where undefined behaviour is an error.
static_assert(packet::rateField(-1.0) == 0u);
// The fraction is cut off, not rounded: 48000.9 gives 48000.
static_assert(packet::rateField(48000.9) == 48000u);
// 4.3e9 lies above 4294967295, the largest 32-bit value, so the field holds that value instead of
// a wrapped one.
static_assert(packet::rateField(4.3e9) == 4294967295u);
static_assert(packet::rateField(std::numeric_limits<double>::infinity()) == 4294967295u);
