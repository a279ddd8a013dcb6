// A UDP receiver on 127.0.0.1 for tests: binds a free port (or a given one)
// and hands back whole datagrams.
#pragma once

#include "streaming/AudioPacket.h"

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

using Datagram = std::vector<std::uint8_t>;

class UdpReceiver
{
public:
    // Port 0 lets the system pick a free one.
    explicit UdpReceiver(int port = 0);

    bool isBound() const { return bound; }
    int port() const { return socket.getBoundPort(); }

    // The next datagram, or nothing once timeoutMs pass without one.
    std::optional<Datagram> receive(int timeoutMs = 5000);

    // The next `count` datagrams, or fewer when the deadline passes first.
    std::vector<Datagram> receiveNext(size_t count, int deadlineMs = 5000);

private:
    juce::DatagramSocket socket { false };
    bool bound = false;
};

// Fields of a received AudioPacket, read back from its bytes.
struct ReceivedPacket
{
    std::string magic;
    std::array<std::uint8_t, sizeof(AudioPacket::instanceId)> instanceId {};
    std::uint32_t sampleRate = 0;
    std::uint32_t sequence = 0;
    std::uint32_t frameCount = 0;
    std::vector<std::uint8_t> channelName;
    std::vector<float> left, right;
};

ReceivedPacket parsePacket(const Datagram& datagram);
