// Field writers for AudioPacket bytes inside a PacketSlot.
#include "streaming/AudioPacket.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cstring>

namespace packet
{
namespace
{
// Least significant byte first, whatever the machine's own byte order: 48000 is 0xBB80 and is
// stored as 80 BB 00 00.
void writeUInt32(std::uint8_t* destination, std::uint32_t value) noexcept
{
    destination[0] = static_cast<std::uint8_t>(value);
    destination[1] = static_cast<std::uint8_t>(value >> 8);
    destination[2] = static_cast<std::uint8_t>(value >> 16);
    destination[3] = static_cast<std::uint8_t>(value >> 24);
}
} // namespace

// Writes the magic, the instance ID and three numbers, each at its own offset. The channel name is
// left to writeChannelName().
void writeHeader(PacketSlot& slot,
                 const std::array<std::uint8_t, 16>& instanceId,
                 std::uint32_t sampleRate,
                 std::uint32_t sequence,
                 std::uint32_t frameCount) noexcept
{
    auto* bytes = slot.bytes.data();
    std::memcpy(bytes + magicOffset, packetMagic.data(), packetMagic.size());
    std::memcpy(bytes + instanceIdOffset, instanceId.data(), instanceId.size());
    writeUInt32(bytes + sampleRateOffset, sampleRate);
    writeUInt32(bytes + sequenceOffset, sequence);
    writeUInt32(bytes + frameCountOffset, frameCount);
}

void writeChannelName(PacketSlot& slot, const juce::String& name) noexcept
{
    auto* field = slot.bytes.data() + channelNameOffset;
    // Clears the whole field first, so a shorter name leaves no tail of an earlier one and the
    // text is always followed by a zero.
    std::memset(field, 0, channelNameSize);

    const auto utf8 = name.toUTF8();
    // sizeInBytes() counts the terminator, hence the first -1; the second keeps the field's last
    // byte zero when a long name is cut.
    const auto length = std::min<size_t>(utf8.sizeInBytes() - 1, channelNameSize - 1);
    std::memcpy(field, utf8.getAddress(), length);
}

std::uint32_t readUInt32(const std::uint8_t* bytes) noexcept
{
    // The inverse of writeUInt32(). Each byte is widened before its shift, since a plain byte
    // would become a signed int and shifting it by 24 could reach the sign bit.
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8)
           | (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}
} // namespace packet
