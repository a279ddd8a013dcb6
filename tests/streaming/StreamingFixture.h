// A processor streaming to a receiver of the test's own on 127.0.0.1, with
// the Bridge control loop kept out of the way.
#pragma once

#include "core/KelvoraProcessor.h"
#include "support/AudioBuffers.h"
#include "support/Environment.h"
#include "support/UdpReceiver.h"

#include <gtest/gtest.h>

#include <cstring>

class StreamingTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(receiver.isBound());
        environment.set("KELVORA_UDP_PORT", std::to_string(receiver.port()));
        environment.set("KELVORA_CONFIG_DIR", configDir.getFile().getFullPathName().toStdString());
        environment.set("KELVORA_DISABLE_AUTOSTART", "1");
        processor = std::make_unique<KelvoraProcessor>();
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
    juce::TemporaryFile configDir;
    ScopedEnvironment environment;
    std::unique_ptr<KelvoraProcessor> processor;
};
