/*
 * Receives datagrams on a loopback socket and splits audio packets into header fields and two
 * channels of samples. receiveNext repeats receive under one overall deadline, and parsePacket
 * works on the bytes alone, without a socket.
 */
#include "support/UdpReceiver.h"

#include "streaming/AudioPacket.h"

#include <sys/socket.h>

#include <cstring>

UdpReceiver::UdpReceiver(int port)
{
    bound = socket.bindToPort(port, "127.0.0.1");

    // Room for a burst of many full packets, as a Bridge would give itself;
    // beyond the system's limit only where the process may raise it.
    const int bufferBytes = 8 << 20;
    const auto handle = socket.getRawSocketHandle();
#ifdef SO_RCVBUFFORCE
    if (::setsockopt(handle, SOL_SOCKET, SO_RCVBUFFORCE, &bufferBytes, sizeof(bufferBytes)) == 0)
        return;
#endif
    ::setsockopt(handle, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof(bufferBytes));
}

std::optional<Datagram> UdpReceiver::receive(int timeoutMs)
{
    // A timeout gives 0 and an error -1; the caller sees both as no datagram.
    if (socket.waitUntilReady(true, timeoutMs) != 1)
        return std::nullopt;

    // Larger than the biggest UDP payload over IPv4, 65507 bytes, so no datagram is cut short.
    Datagram datagram(65536);
    const auto bytes = socket.read(datagram.data(), static_cast<int>(datagram.size()), false);
    if (bytes < 0)
        return std::nullopt;

    datagram.resize(static_cast<size_t>(bytes));
    return datagram;
}

std::vector<Datagram> UdpReceiver::receiveNext(size_t count, int deadlineMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + static_cast<juce::uint32>(deadlineMs);
    std::vector<Datagram> datagrams;
    while (datagrams.size() < count)
    {
        const auto now = juce::Time::getMillisecondCounter();
        // Each wait gets only the time left: 300 ms into a 1000 ms deadline, at most 700 ms. Past
        // the deadline a wait of 0 still collects datagrams already queued.
        auto datagram = receive(now < deadline ? static_cast<int>(deadline - now) : 0);
        if (! datagram)
            break;
        datagrams.push_back(std::move(*datagram));
    }
    return datagrams;
}

// Reads the fields at the offsets AudioPacket.h defines; no layout of its own.
ReceivedPacket parsePacket(const Datagram& datagram)
{
    ReceivedPacket packet;
    // Too short for a header: the packet is returned with its fields as constructed.
    if (datagram.size() < static_cast<size_t>(packetHeaderSize))
        return packet;

    const auto* b = datagram.data();
    packet.magic.assign(reinterpret_cast<const char*>(b + packet::magicOffset), packetMagic.size());
    std::memcpy(packet.instanceId.data(), b + packet::instanceIdOffset, packet.instanceId.size());
    packet.sampleRate = packet::readUInt32(b + packet::sampleRateOffset);
    packet.sequence = packet::readUInt32(b + packet::sequenceOffset);
    packet.frameCount = packet::readUInt32(b + packet::frameCountOffset);
    packet.channelName.assign(b + packet::channelNameOffset, b + packet::channelNameOffset + channelNameSize);

    constexpr size_t bytesPerFrame = 2 * sizeof(float);
    // Counted from the datagram's size, not from frameCount, so the two can be compared. The
    // division drops a partial frame: 20 bytes after the header make 2 frames of 8.
    const auto frames = (datagram.size() - static_cast<size_t>(packetHeaderSize)) / bytesPerFrame;
    for (size_t j = 0; j < frames; ++j)
    {
        const auto* frame = b + packetHeaderSize + bytesPerFrame * j;
        float left = 0.0f, right = 0.0f;
        // Copied bytewise, as the payload need not be aligned for a float.
        std::memcpy(&left, frame, sizeof(float));
        std::memcpy(&right, frame + sizeof(float), sizeof(float));
        packet.left.push_back(left);
        packet.right.push_back(right);
    }
    return packet;
}
