// The host's transport through the VST3 process context: JUCE's host turns
// its play head into the context, the bundle's wrapper turns the context back
// into the plug-in's play head, and the report the Bridge receives follows
// the host, tied to the sequence of the packet that carries the block's
// first frame.
#include "host/HostFixture.h"
#include "host/ProvenFakeBridge.h"
#include "support/FakePlayHead.h"
#include "support/MessageLoop.h"
#include "support/UdpReceiver.h"

#include <cstring>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockFrames = 512;

juce::var playheadOf(const RecordedRequest& request)
{
    return juce::JSON::parse(juce::String::fromUTF8(request.body.data(), static_cast<int>(request.body.size()))).getProperty("playhead", {});
}

// The hosted bundle streaming to the test's receiver and reporting to a fake
// Bridge that has proved it wrote the token file.
struct HostedRig
{
    HostedRig()
    {
        bridge.setStatusReply(200, R"({"state":"connected","link":"https://listen.example/s/h","transport":"pcm-wss","version":"0.3.0"})");
        instance = createKelvora(sampleRate, blockFrames);
    }

    ~HostedRig()
    {
        if (instance != nullptr)
        {
            instance->releaseResources();
            instance->setPlayHead(nullptr);
        }
    }

    // One block whose samples say which block it is, so its packets show.
    juce::AudioBuffer<float> play(int blockNumber)
    {
        juce::AudioBuffer<float> block(2, blockFrames);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < blockFrames; ++i)
                block.setSample(c, i, static_cast<float>(blockNumber) * 0.1f + static_cast<float>(i) * 1.0e-4f - static_cast<float>(c) * 0.5f);
        const auto input = block;
        juce::MidiBuffer midi;
        instance->processBlock(block, midi);
        return input;
    }

    // The first report whose "playhead" satisfies the condition, after `from` requests; its index, or -1.
    int awaitReport(const std::function<bool(const juce::var&)>& condition, std::size_t from = 0)
    {
        int found = -1;
        pumpUntil([&]
                  {
                      const auto all = bridge.requests();
                      for (auto i = from; i < all.size(); ++i)
                          if (all[i].method == "POST" && playheadOf(all[i]).isObject() && condition(playheadOf(all[i])))
                          {
                              found = static_cast<int>(i);
                              return true;
                          }
                      return false;
                  });
        return found;
    }

    UdpReceiver receiver;
    ProvenFakeBridge proven { receiver.port() };
    FakeBridge& bridge = proven.bridge;
    std::unique_ptr<juce::AudioPluginInstance> instance;
};
} // namespace

TEST(HostedPlayhead, TheReportFollowsTheHostsTransportAndNamesThePacketOfTheBlocksFirstFrame)
{
    HostedRig rig;
    ASSERT_NE(rig.instance, nullptr);
    ASSERT_TRUE(rig.receiver.isBound());
    FakePlayHead head;
    rig.instance->setPlayHead(&head);
    rig.instance->prepareToPlay(sampleRate, blockFrames);
    parameterNamed(*rig.instance, "Transmit")->setValueNotifyingHost(1.0f);
    ASSERT_TRUE(pumpUntil([&] { return rig.bridge.countOf("GET") > 0; })) << "the fake Bridge was never verified";

    // Three blocks playing on from 2 s, in a loop of bars 2 and 3.
    const std::int64_t start = 96000;
    std::vector<juce::AudioBuffer<float>> inputs;
    for (int block = 0; block < 3; ++block)
    {
        auto info = FakePlayHead::inFourFour(start + block * blockFrames, true);
        info.setIsLooping(true);
        info.setLoopPoints(juce::AudioPlayHead::LoopPoints { 4.0, 12.0 });
        head.position = info;
        inputs.push_back(rig.play(block));
    }

    // Each 512-frame block went out as 480 + 32 frames: the third begins packet 4.
    const auto datagrams = rig.receiver.receiveNext(6);
    ASSERT_EQ(datagrams.size(), 6u);
    const auto third = parsePacket(datagrams[4]);
    ASSERT_EQ(third.sequence, 4u);
    ASSERT_EQ(std::memcmp(&third.left[0], inputs[2].getReadPointer(0), 4), 0) << "packet 4 begins with the third block";

    const auto lastSamples = start + 2 * blockFrames;
    const auto index = rig.awaitReport([&](const juce::var& p) { return static_cast<juce::int64>(p["samples"]) == lastSamples; });
    ASSERT_GE(index, 0);
    const auto playhead = playheadOf(rig.bridge.requests()[static_cast<std::size_t>(index)]);
    EXPECT_EQ(static_cast<int>(playhead["sequence"]), 4);
    EXPECT_TRUE(static_cast<bool>(playhead["playing"]));
    EXPECT_TRUE(static_cast<bool>(playhead["looping"]));
    // The context carries samples; the wrapper gives the seconds they make at the processing rate.
    EXPECT_DOUBLE_EQ(static_cast<double>(playhead["seconds"]), static_cast<double>(lastSamples) / sampleRate);
    EXPECT_DOUBLE_EQ(static_cast<double>(playhead["sampleRate"]), sampleRate);
    EXPECT_DOUBLE_EQ(static_cast<double>(playhead["ppq"]), static_cast<double>(lastSamples) / sampleRate * 2.0);
    EXPECT_DOUBLE_EQ(static_cast<double>(playhead["barStartPpq"]), 4.0);
    EXPECT_DOUBLE_EQ(static_cast<double>(playhead["bpm"]), 120.0);
    EXPECT_EQ(static_cast<int>(playhead["numerator"]), 4);
    EXPECT_EQ(static_cast<int>(playhead["denominator"]), 4);
    EXPECT_DOUBLE_EQ(static_cast<double>(playhead["loopStartPpq"]), 4.0);
    EXPECT_DOUBLE_EQ(static_cast<double>(playhead["loopEndPpq"]), 12.0);
    EXPECT_EQ(static_cast<int>(playhead["jumps"]), 0);
    // A VST3 process context has no bar count.
    EXPECT_FALSE(playhead.hasProperty("bar"));

    // A locate, then a stop: each reaches the Bridge between passes, with no
    // status request before it.
    struct Event
    {
        const char* name;
        std::int64_t samples;
        bool playing;
    };
    int blockNumber = 3;
    for (const auto& [name, samples, playing] : { Event { "locate", 1440000, true }, Event { "stop", 1440000 + blockFrames, false } })
    {
        const auto from = rig.bridge.requests().size();
        head.position = FakePlayHead::inFourFour(samples, playing);
        rig.play(blockNumber++);
        const auto reported = rig.awaitReport([&](const juce::var& p) { return static_cast<juce::int64>(p["samples"]) == samples; }, from);
        ASSERT_GE(reported, 1) << name;
        const auto all = rig.bridge.requests();
        EXPECT_EQ(all[static_cast<std::size_t>(reported - 1)].method, "POST") << name << " reported by a full pass, not at once";
        const auto eventPlayhead = playheadOf(all[static_cast<std::size_t>(reported)]);
        EXPECT_EQ(static_cast<bool>(eventPlayhead["playing"]), playing) << name;
        EXPECT_EQ(static_cast<int>(eventPlayhead["jumps"]), blockNumber - 3) << name;
        EXPECT_EQ(static_cast<int>(eventPlayhead["sequence"]), 2 * (blockNumber - 1)) << name;
    }
}

// JUCE's host without a play head still sends a process context, all zero:
// the plug-in reports a transport stopped at zero, and nothing musical.
TEST(HostedPlayhead, AHostWithoutAPlayHeadReportsAStoppedTransportAtZero)
{
    HostedRig rig;
    ASSERT_NE(rig.instance, nullptr);
    rig.instance->prepareToPlay(sampleRate, blockFrames);
    rig.play(0);

    const auto index = rig.awaitReport([](const juce::var&) { return true; });
    ASSERT_GE(index, 0);
    const auto playhead = playheadOf(rig.bridge.requests()[static_cast<std::size_t>(index)]);
    std::vector<juce::String> members;
    for (const auto& property : playhead.getDynamicObject()->getProperties())
        members.push_back(property.name.toString());
    EXPECT_EQ(members, (std::vector<juce::String> { "sequence", "playing", "looping", "samples", "seconds", "sampleRate", "jumps" }));
    EXPECT_FALSE(static_cast<bool>(playhead["playing"]));
    EXPECT_EQ(static_cast<juce::int64>(playhead["samples"]), 0);
}
