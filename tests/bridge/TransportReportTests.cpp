// The host's position in the reports a real processor's control loop posts to
// a fake Bridge: the report's exact text with it, the report that follows a
// start, a stop or a locate at once instead of at the next pass, the bound on
// how often that happens, and the loop still ending in time while one hangs.
#include "BridgeTestSupport.h"
#include "support/FakePlayHead.h"

#include <gtest/gtest.h>

#include <iostream>
#include <thread>

namespace
{
const std::string notice = R"({"enabled":false,"present":false,"latencyMs":0})";
constexpr int blockFrames = 512;

juce::var bodyOf(const RecordedRequest& request)
{
    return juce::JSON::parse(juce::String::fromUTF8(request.body.data(), static_cast<int>(request.body.size())));
}

juce::var playheadOf(const RecordedRequest& request) { return bodyOf(request).getProperty("playhead", {}); }

// A processor reporting to a fake Bridge that answers "connected", and the
// play head of the host that drives it from the test's thread.
struct Rig
{
    Rig()
    {
        bridge.setStatusReply(200, R"({"state":"connected","link":"https://listen.example/s/p","transport":"pcm-wss","version":"0.3.0"})");
        world.writeToken("secret-token");
        processor->prepareToPlay(48000.0, blockFrames);
        processor->setPlayHead(&head);
    }

    ~Rig()
    {
        if (processor != nullptr)
            processor->setPlayHead(nullptr);
    }

    void play(const juce::AudioPlayHead::PositionInfo& info)
    {
        head.position = info;
        juce::AudioBuffer<float> block(2, blockFrames);
        block.clear();
        juce::MidiBuffer midi;
        processor->processBlock(block, midi);
    }

    // Waits for a report whose "playhead" satisfies the condition; its index
    // among every request, or -1.
    int awaitReport(const std::function<bool(const juce::var&)>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        int found = -1;
        waitUntil(
            [&]
            {
                const auto all = bridge.requests();
                for (std::size_t i = 0; i < all.size(); ++i)
                    if (all[i].method == "POST" && playheadOf(all[i]).isObject() && condition(playheadOf(all[i])))
                    {
                        found = static_cast<int>(i);
                        return true;
                    }
                return false;
            },
            limit);
        return found;
    }

    // A report between passes: every full pass asks for the status first.
    bool followsNoStatusRequest(int index) const
    {
        const auto all = bridge.requests();
        return index > 0 && all[static_cast<std::size_t>(index - 1)].method == "POST";
    }

    FakeBridge bridge;
    BridgeWorld world { bridge };
    FakePlayHead head;
    std::unique_ptr<KelvoraProcessor> processor = std::make_unique<KelvoraProcessor>();
};
} // namespace

TEST(TransportReport, ThePlayheadComesLastAndLeavesTheRestOfTheReportAsItWas)
{
    Rig rig;
    auto info = FakePlayHead::inFourFour(96000, false);
    info.setIsLooping(true);
    info.setLoopPoints(juce::AudioPlayHead::LoopPoints { 4.0, 12.0 });
    rig.play(info);

    const auto index = rig.awaitReport([](const juce::var&) { return true; });
    ASSERT_GE(index, 0);
    EXPECT_EQ(rig.bridge.requests()[static_cast<std::size_t>(index)].body,
              "{\r\n  \"enabled\": false,\r\n  \"present\": true,\r\n  \"latencyMs\": 60.0,\r\n  \"faderMaster\": false,\r\n  \"name\": \"Channel\",\r\n"
              "  \"playhead\": {\r\n    \"sequence\": 0,\r\n    \"playing\": false,\r\n    \"looping\": true,\r\n    \"samples\": 96000,\r\n"
              "    \"seconds\": 2.0,\r\n    \"sampleRate\": 48000.0,\r\n    \"ppq\": 4.0,\r\n    \"barStartPpq\": 4.0,\r\n    \"bar\": 1,\r\n"
              "    \"bpm\": 120.0,\r\n    \"numerator\": 4,\r\n    \"denominator\": 4,\r\n    \"loopStartPpq\": 4.0,\r\n    \"loopEndPpq\": 12.0,\r\n"
              "    \"jumps\": 0\r\n  }\r\n}");

    // The notice is still the 47 bytes it was.
    rig.processor.reset();
    EXPECT_EQ(rig.bridge.posts().back().body, notice);
}

// The host's transport before the event, and the event's block.
struct EventCase
{
    const char* name;
    bool playingBefore;
    std::int64_t eventSamples;
    bool playingAfter;
};

class ReportedEvent : public testing::TestWithParam<EventCase>
{
};

TEST_P(ReportedEvent, GoesToTheBridgeAtOnceWithoutAStatusRequest)
{
    const auto& c = GetParam();
    Rig rig;
    const std::int64_t before = 48000;
    rig.play(FakePlayHead::inFourFour(before, c.playingBefore));
    const auto settledSamples = before + (c.playingBefore ? blockFrames : 0);
    rig.play(FakePlayHead::inFourFour(settledSamples, c.playingBefore));
    ASSERT_EQ(rig.processor->transportEvents.load(), 0u);

    // A full pass has reported the transport as it stands; the next one is a
    // second away.
    ASSERT_GE(rig.awaitReport([&](const juce::var& p) { return static_cast<juce::int64>(p["samples"]) == settledSamples; }), 0);

    const auto start = std::chrono::steady_clock::now();
    rig.play(FakePlayHead::inFourFour(c.eventSamples, c.playingAfter));
    const auto index = rig.awaitReport([](const juce::var& p) { return static_cast<int>(p["jumps"]) == 1; });
    const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ASSERT_GE(index, 0);
    std::cout << c.name << ": the event's report arrived " << elapsed << " ms after its block" << std::endl;

    EXPECT_TRUE(rig.followsNoStatusRequest(index)) << "reported by a full pass, not at once";
    const auto report = rig.bridge.requests()[static_cast<std::size_t>(index)];
    EXPECT_EQ(report.headerValues("Authorization"), std::vector<std::string> { "Bearer secret-token" });
    EXPECT_EQ(report.path, "/api/plugin/" + pluginIdOf(*rig.processor));
    const auto playhead = playheadOf(report);
    EXPECT_EQ(static_cast<juce::int64>(playhead["samples"]), c.eventSamples);
    EXPECT_EQ(static_cast<bool>(playhead["playing"]), c.playingAfter);
    EXPECT_EQ(bodyOf(report)["name"].toString(), "Channel");
}

INSTANTIATE_TEST_SUITE_P(TransportReport,
                         ReportedEvent,
                         testing::Values(EventCase { "start", false, 48000, true },
                                         EventCase { "stop", true, 48000 + blockFrames, false },
                                         EventCase { "locate", true, 1440000, true },
                                         EventCase { "locateWhileStopped", false, 1440000, false }),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(TransportReport, ReportsBetweenPassesStayAtLeast20MsApartHoweverFastTheHostJumps)
{
    Rig rig;
    rig.play(FakePlayHead::at(0, true));
    ASSERT_GE(rig.awaitReport([](const juce::var&) { return true; }), 0);

    const auto betweenPasses = [&]
    {
        const auto all = rig.bridge.requests();
        int count = 0;
        for (std::size_t i = 1; i < all.size(); ++i)
            if (all[i].method == "POST" && all[i - 1].method == "POST")
                ++count;
        return count;
    };

    // A locate in every block, a block about every millisecond (a thousand
    // events a second), until a few reports between passes have come.
    constexpr int mostBlocks = 5000, enoughReports = 5;
    const auto start = std::chrono::steady_clock::now();
    int blocks = 0;
    while (blocks < mostBlocks && (blocks % 50 != 0 || betweenPasses() < enoughReports))
    {
        ++blocks;
        rig.play(FakePlayHead::at(static_cast<std::int64_t>(blocks) * 100000, true));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(rig.processor->transportEvents.load(), static_cast<std::uint32_t>(blocks));
    // The last event is reported too, whether at once or by a pass.
    ASSERT_GE(rig.awaitReport([&](const juce::var& p) { return static_cast<int>(p["jumps"]) == blocks; }), 0);
    const auto elapsedMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const auto reports = betweenPasses();

    std::cout << reports << " reports between passes in " << elapsedMs << " ms of " << blocks << " events" << std::endl;
    EXPECT_LE(reports, static_cast<int>(elapsedMs / 20.0) + 1);
    EXPECT_GE(reports, enoughReports) << "the host kept jumping, and the reports kept following";
}

TEST(TransportReport, AnEventReportToAHangingBridgeStillLetsTheLoopEndWithItsNotice)
{
    Rig rig;
    rig.play(FakePlayHead::at(0, false));
    ASSERT_GE(rig.awaitReport([](const juce::var&) { return true; }), 0);

    rig.bridge.setBehaviour(FakeBridge::Behaviour::hang);
    rig.play(FakePlayHead::at(0, true));
    ASSERT_GE(rig.awaitReport([](const juce::var& p) { return static_cast<int>(p["jumps"]) == 1; }), 0);

    EXPECT_TRUE(rig.processor->controlThread.stopThread(3000)) << "the control thread had to be killed";
    const auto posts = rig.bridge.posts();
    EXPECT_EQ(posts.back().body, notice);
    EXPECT_EQ(std::count_if(posts.begin(), posts.end(), [](const auto& r) { return r.body == notice; }), 1);
}
