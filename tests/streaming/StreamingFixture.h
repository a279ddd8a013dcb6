// A processor streaming to a receiver of the test's own on 127.0.0.1, once
// a fake Bridge has proved to its control loop that it wrote the token file:
// no audio leaves before that.
#pragma once

#include "FakeBridge.h"
#include "core/KelvoraProcessor.h"
#include "support/AudioBuffers.h"
#include "support/Environment.h"
#include "support/SealedEnvironment.h"
#include "support/UdpReceiver.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <cstring>

class StreamingTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(receiver.isBound());
        environment.set("KELVORA_UDP_PORT", std::to_string(receiver.port()));
        const auto config = SealedEnvironment::current().freshDirectory("bridge").getFullPathName().toStdString();
        bridge.becomeBridgeOf(config);
        environment.set("KELVORA_CONFIG_DIR", config);
        environment.set("KELVORA_CONTROL_PORT", std::to_string(bridge.port()));
        processor = std::make_unique<KelvoraProcessor>();
        ASSERT_TRUE(waitUntil([this] { return processor->bridgeVerified.load(); })) << "the fake Bridge was never verified";
    }

    void TearDown() override { processor.reset(); }

    void setSend(bool on)
    {
        auto* send = processor->parameters.getParameter("send");
        send->setValueNotifyingHost(on ? 1.0f : 0.0f);
    }

    void process(juce::AudioBuffer<float>& buffer)
    {
        juce::MidiBuffer midi;
        processor->processBlock(buffer, midi);
    }

    // A block whose every sample is distinct, so misplaced samples show.
    static juce::AudioBuffer<float> ramp(int channels, int samples, float start = 0.0f)
    {
        juce::AudioBuffer<float> buffer(channels, samples);
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < samples; ++i)
                buffer.setSample(c, i, start + static_cast<float>(i) * 1.0e-4f + static_cast<float>(c) * 0.5f);
        return buffer;
    }

    // Shows, without waiting out a quiet period, that nothing was sent since
    // the last datagram read: a packet queued now is the next to arrive, as
    // loopback keeps one socket's datagrams in order. Needs Transmit on.
    testing::AssertionResult nothingElseSent()
    {
        const auto marker = processor->packetSequence;
        auto block = ramp(2, 1);
        process(block);
        const auto datagram = receiver.receive();
        if (! datagram)
            return testing::AssertionFailure() << "packet " << marker << " never arrived";
        if (const auto arrived = parsePacket(*datagram).sequence; arrived != marker)
            return testing::AssertionFailure() << "packet " << arrived << " arrived before packet " << marker;
        return testing::AssertionSuccess();
    }

    // Waits (bounded) until the sender has taken every queued packet.
    bool waitUntilDrained(int timeoutMs = 3000)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + static_cast<juce::uint32>(timeoutMs);
        while (processor->packetFifo.getNumReady() > 0)
        {
            if (juce::Time::getMillisecondCounter() > deadline)
                return false;
            juce::Thread::sleep(1);
        }
        return true;
    }

    UdpReceiver receiver;
    FakeBridge bridge;
    ScopedEnvironment environment;
    std::unique_ptr<KelvoraProcessor> processor;
};
