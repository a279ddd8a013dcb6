// The datagram of captured audio and the queue entry that holds one.
//
// One UDP datagram carries one AudioPacket: a 96-byte header followed by
// frameCount interleaved stereo frames of 32-bit floats. Every integer is
// unsigned 32-bit little-endian; samples are copied bit for bit.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace juce
{
class String;
}

inline constexpr int framesPerPacket = 480;
inline constexpr int packetHeaderSize = 96;
inline constexpr int channelNameSize = 64;
inline constexpr int maxPacketSize = packetHeaderSize + 8 * framesPerPacket;
inline constexpr int packetQueueSize = 256;

inline constexpr std::array<std::uint8_t, 4> packetMagic { 'K', 'L', 'V', '1' };

// Samples are copied straight from the host's float buffers, which is only
// the wire format on a little-endian machine.
static_assert(std::endian::native == std::endian::little, "the packet format is little-endian");

// The layout of one packet, for documentation and compile-time checks; the
// bytes themselves are written field by field into a PacketSlot.
struct AudioPacket
{
    std::uint8_t magic[4];
    std::uint8_t instanceId[16];
    std::uint32_t sampleRate;
    std::uint32_t sequence;
    std::uint32_t frameCount;
    std::uint8_t channelName[channelNameSize];
    float samples[2 * framesPerPacket];
};

static_assert(offsetof(AudioPacket, magic) == 0);
static_assert(offsetof(AudioPacket, instanceId) == 4);
static_assert(offsetof(AudioPacket, sampleRate) == 20);
static_assert(offsetof(AudioPacket, sequence) == 24);
static_assert(offsetof(AudioPacket, frameCount) == 28);
static_assert(offsetof(AudioPacket, channelName) == 32);
static_assert(offsetof(AudioPacket, samples) == packetHeaderSize);
static_assert(sizeof(AudioPacket) == maxPacketSize && maxPacketSize == 3936);

// One entry of the packet queue: the packet's bytes, then its length.
struct PacketSlot
{
    std::array<std::uint8_t, maxPacketSize> bytes;
    std::int32_t length;
};

static_assert(offsetof(PacketSlot, bytes) == 0);
static_assert(offsetof(PacketSlot, length) == maxPacketSize);

namespace packet
{
inline constexpr int magicOffset = offsetof(AudioPacket, magic);
inline constexpr int instanceIdOffset = offsetof(AudioPacket, instanceId);
inline constexpr int sampleRateOffset = offsetof(AudioPacket, sampleRate);
inline constexpr int sequenceOffset = offsetof(AudioPacket, sequence);
inline constexpr int frameCountOffset = offsetof(AudioPacket, frameCount);
inline constexpr int channelNameOffset = offsetof(AudioPacket, channelName);

constexpr int lengthForFrames(int frames) noexcept { return packetHeaderSize + 8 * frames; }

// The rate field for the host's sample rate: 0 for NaN or a rate at or below
// zero, the field's largest value for a rate beyond it, the rate cut to whole
// hertz otherwise. Converting an out-of-range double to an unsigned integer
// is undefined behaviour. Comparisons that fail for NaN pick the bounds;
// where they compile to branches rather than max and min instructions, the
// branches go the same way for every block at a given rate, so the
// processor always predicts them. Real-time safe.
constexpr std::uint32_t rateField(double sampleRate) noexcept
{
    constexpr double largest = 4294967295.0;
    const auto atLeastZero = sampleRate > 0.0 ? sampleRate : 0.0;
    const auto withinRange = atLeastZero < largest ? atLeastZero : largest;
    return static_cast<std::uint32_t>(withinRange);
}

// Writes magic, id, rate, sequence and frame count; leaves the name alone.
// Real-time safe.
void writeHeader(PacketSlot& slot,
                 const std::array<std::uint8_t, 16>& instanceId,
                 std::uint32_t sampleRate,
                 std::uint32_t sequence,
                 std::uint32_t frameCount) noexcept;

// Zeroes the 64-byte name field, then copies in at most the first 63 bytes of
// the name's UTF-8 form (a multi-byte character at the limit is cut).
void writeChannelName(PacketSlot& slot, const juce::String& name) noexcept;

std::uint32_t readUInt32(const std::uint8_t* bytes) noexcept;
} // namespace packet
