// "Fader Master" kept in step with the Bridge: the Bridge's value is taken
// over and the host told, unless the switch moved here since the report.
#include "BridgeTestSupport.h"
#include "bridge/ControlMessages.h"
#include "core/Parameters.h"

#include <gtest/gtest.h>

#include <atomic>

namespace
{
// What the host hears through the processor's listeners.
class HostEar final : public juce::AudioProcessorListener
{
public:
    void audioProcessorParameterChanged(juce::AudioProcessor*, int index, float value) override
    {
        if (index == faderMasterIndex)
            lastValue.store(value), changes.fetch_add(1);
    }

    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&) override {}

    // Set on the test's thread once the processor exists, read on the control
    // thread: JUCE hands the listener over without ordering the two.
    std::atomic<int> faderMasterIndex { -1 };
    std::atomic<float> lastValue { -1.0f };
    std::atomic<int> changes { 0 };
};

struct FaderRig
{
    explicit FaderRig(const char* statusReply)
    {
        world.writeToken("token");
        bridge.setStatusReply(200, statusReply);
    }

    void start()
    {
        processor = std::make_unique<KelvoraProcessor>();
        ear.faderMasterIndex = processor->parameters.getParameter(parameterIds::faderMaster)->getParameterIndex();
        static_cast<juce::AudioProcessor&>(*processor).addListener(&ear);
    }

    ~FaderRig()
    {
        if (processor != nullptr)
            static_cast<juce::AudioProcessor&>(*processor).removeListener(&ear);
    }

    bool faderMasterOn() const { return isSwitchOn(processor->parameters.getRawParameterValue(parameterIds::faderMaster)->load()); }

    FakeBridge bridge;
    BridgeWorld world { bridge };
    HostEar ear;
    std::unique_ptr<KelvoraProcessor> processor;
};

const char* goodStatus = R"({"state":"connected","link":"https://l.example/x","transport":"pcm-wss","version":"0.3.0"})";
} // namespace

TEST(FaderMaster, TakesOverTheBridgesValueAndTellsTheHost)
{
    FaderRig rig(goodStatus);
    rig.bridge.setReportReply(200, R"({"faderMaster":true})");
    rig.start();

    ASSERT_TRUE(waitUntil([&] { return rig.faderMasterOn(); }));
    EXPECT_TRUE(waitUntil([&] { return juce::exactlyEqual(rig.ear.lastValue.load(), 1.0f); }));

    rig.bridge.setReportReply(200, R"({"faderMaster":false})");
    ASSERT_TRUE(waitUntil([&] { return ! rig.faderMasterOn(); }));
    EXPECT_TRUE(waitUntil([&] { return juce::exactlyEqual(rig.ear.lastValue.load(), 0.0f); }));
}

TEST(FaderMaster, ALocalChangeBetweenReportAndReplyWins)
{
    // Declared before the rig: the fake's callback may run until the rig is gone.
    std::atomic<bool> userPressed { false };
    std::atomic<KelvoraProcessor*> target { nullptr };
    FaderRig rig(goodStatus);

    // The user turns the switch on after a report (which said off) has gone
    // out and before the Bridge's reply of off arrives. Otherwise the fake
    // answers as a Bridge that takes the reported value.
    rig.bridge.onReport([&](const RecordedRequest& report)
                        {
                            const auto reportedOn = report.body.find("\"faderMaster\": true") != std::string::npos;
                            auto* processor = target.load();
                            if (processor != nullptr && ! userPressed.load() && ! reportedOn)
                            {
                                setParameter(*processor, parameterIds::faderMaster, 1.0f);
                                userPressed = true;
                                rig.bridge.setReportReply(200, R"({"faderMaster":false})");
                                return;
                            }
                            rig.bridge.setReportReply(200, reportedOn ? R"({"faderMaster":true})" : R"({"faderMaster":false})");
                        });
    rig.start();
    target = rig.processor.get();

    ASSERT_TRUE(waitUntil([&] { return userPressed.load(); }));
    const auto reportsAtPress = rig.bridge.countOf("POST");

    // The next report carries the user's value: the stale reply did not undo it.
    ASSERT_TRUE(waitUntil([&] { return rig.bridge.countOf("POST") > reportsAtPress; }));
    EXPECT_TRUE(rig.faderMasterOn());

    auto reportsLeft = static_cast<long>(reportsAtPress);
    std::string nextReport;
    for (const auto& request : rig.bridge.requests())
        if (request.method == "POST" && nextReport.empty() && --reportsLeft < 0)
            nextReport = request.body;
    EXPECT_NE(nextReport.find("\"faderMaster\": true"), std::string::npos) << nextReport;
}

TEST(FaderMaster, AnOldBridgeStillGetsTheReportAndTheSwitchFollowsIt)
{
    FaderRig rig(R"({"state":"connected","link":"https://l.example/x"})");
    rig.bridge.setReportReply(200, R"({"faderMaster":true})");
    rig.start();

    ASSERT_TRUE(waitUntil([&] { return rig.faderMasterOn(); }));
    // The pass publishes its status only after taking the Bridge's value over.
    ASSERT_TRUE(waitUntil([&] { return statusOf(*rig.processor) != "Desativado"; }));
    EXPECT_EQ(statusOf(*rig.processor), controlApi::statusText::oldBridge);
    EXPECT_EQ(rig.processor->connection().link, "");
}

TEST(FaderMaster, AReplyWithoutTheMemberChangesNothingElse)
{
    FaderRig rig(goodStatus);
    rig.start();
    setParameter(*rig.processor, parameterIds::faderMaster, 1.0f);

    const struct
    {
        int status;
        const char* body;
    } replies[] = { { 200, "[]" }, { 200, "" }, { 500, R"({"faderMaster":false})" }, { 200, R"({"other":false})" } };

    for (const auto& reply : replies)
    {
        rig.bridge.setReportReply(reply.status, reply.body);
        const auto reportsSoFar = rig.bridge.countOf("POST");
        ASSERT_TRUE(waitUntil([&] { return rig.bridge.countOf("POST") > reportsSoFar + 1; })) << reply.body;
        EXPECT_TRUE(rig.faderMasterOn()) << reply.body;
        EXPECT_EQ(statusOf(*rig.processor), controlApi::statusText::connectedPublic) << reply.body;
    }
}
