// "Kelvora network": takes packets from the queue, stamps the current channel
// name into each and sends it as one UDP datagram to 127.0.0.1, while
// "Transmit" is on and the control loop has found the Bridge that wrote the
// token file. Fire and forget: results of the socket calls are ignored.
#include "core/KelvoraProcessor.h"
#include "core/Parameters.h"
#include "streaming/AudioPort.h"

namespace
{
const juce::String loopback { "127.0.0.1" };

// An empty queue is looked at every millisecond while transmitting. With
// "Transmit" off nothing can be sent, so idle instances look far less often;
// the stop request still wakes the wait at once.
constexpr int sendingIdleWaitMs = 1;
constexpr int stoppedIdleWaitMs = 20;
} // namespace

void KelvoraProcessor::run()
{
    juce::DatagramSocket socket { false };
    socket.bindToPort(0, loopback);
    const auto port = configuredAudioPort();

    while (! threadShouldExit())
    {
        int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
        packetFifo.prepareToRead(1, start1, size1, start2, size2);

        if (size1 < 1)
        {
            wait(isSwitchOn(sendValue.load()) ? sendingIdleWaitMs : stoppedIdleWaitMs);
            continue;
        }

        auto& slot = packetSlots[static_cast<size_t>(start1)];

        juce::String label;
        {
            const juce::ScopedLock lock(labelLock);
            label = channelLabel;
        }
        packet::writeChannelName(slot, label);

        // Packets taken while no Bridge has proved itself are dropped, like
        // those taken with Transmit off.
        if (isSwitchOn(sendValue.load()) && bridgeVerified.load())
            socket.write(loopback, port, slot.bytes.data(), slot.length);

        packetFifo.finishedRead(1);
    }
}
