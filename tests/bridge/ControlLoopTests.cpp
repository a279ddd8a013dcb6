// The control loop of a real processor against a fake Bridge: when it asks,
// what it reports, what it publishes, and how it ends.
#include "BridgeTestSupport.h"
#include "bridge/ControlMessages.h"
#include "core/Parameters.h"

#include <gtest/gtest.h>


namespace
{
const std::string notice = R"({"enabled":false,"present":false,"latencyMs":0})";

// A fake Bridge, the instance's world pointing at it, and the processor;
// destroyed in reverse, so the shutdown notice still finds the fake.
struct Rig
{
    explicit Rig(bool withToken = true)
    {
        if (withToken)
            world.writeToken("secret-token");
    }

    void start() { processor = std::make_unique<KelvoraProcessor>(); }

    bool waitForPublication()
    {
        return waitUntil([this] { return statusOf(*processor) != "Desativado"; });
    }

    // Marks the published state, so the next full pass shows by replacing it.
    void markPublished(const juce::String& marker)
    {
        const juce::ScopedLock lock(processor->connectionLock);
        processor->connectionState.status = marker;
    }

    // Every pass takes the press at its start, idle or not: a press taken
    // shows that a pass has begun since it was made, and so that the pass
    // before that one has ended.
    bool awaitPassStart()
    {
        processor->controlRefreshRequested = true;
        return waitUntil([this] { return ! processor->controlRefreshRequested.load(); });
    }

    FakeBridge bridge;
    BridgeWorld world { bridge };
    std::unique_ptr<KelvoraProcessor> processor;
};
} // namespace

TEST(ControlLoop, NoTokenFileAndTransmissionOffMakesNoRequestAtAll)
{
    Rig rig(false);
    rig.start();

    // Two passes begin: at least the one between them ran whole.
    ASSERT_TRUE(rig.awaitPassStart());
    ASSERT_TRUE(rig.awaitPassStart());
    const auto state = rig.processor->connection();
    EXPECT_EQ(state.status, "Desativado");
    EXPECT_EQ(state.link, "");
    EXPECT_FALSE(state.connected);
    EXPECT_EQ(state.listeners, -1);

    rig.processor.reset();
    EXPECT_TRUE(rig.bridge.requests().empty());
}

TEST(ControlLoop, ReportsTheInstanceByteForByte)
{
    Rig rig;
    rig.bridge.setStatusReply(200, R"({"state":"connected","link":"https://l.example/a","transport":"pcm-wss","version":"0.3.0"})");
    rig.start();
    ASSERT_TRUE(rig.waitForPublication());

    const auto first = rig.bridge.posts();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].path, "/api/plugin/" + pluginIdOf(*rig.processor));
    // The framework's multi-line layout: two-space indent, CR LF line ends.
    EXPECT_EQ(first[0].body, "{\r\n  \"enabled\": false,\r\n  \"present\": true,\r\n  \"latencyMs\": 60.0,\r\n  \"faderMaster\": false,\r\n  \"name\": \"Channel\"\r\n}");
    EXPECT_EQ(first[0].headerValues("Authorization"), std::vector<std::string> { "Bearer secret-token" });
    EXPECT_EQ(first[0].headerValues("Content-Type"), std::vector<std::string> { "application/json" });

    setParameter(*rig.processor, parameterIds::send, 1.0f);
    setParameter(*rig.processor, parameterIds::latency, 0.065f); // 130 ms on the 10 ms grid
    setParameter(*rig.processor, parameterIds::faderMaster, 1.0f);
    rig.processor->setChannelLabel(juce::String::fromUTF8("  Est\xc3\xba" "dio \"A\"  "));

    const auto expected = "{\r\n  \"enabled\": true,\r\n  \"present\": true,\r\n  \"latencyMs\": 130.0,\r\n  \"faderMaster\": true,\r\n  \"name\": \"Est\xc3\xba" "dio \\\"A\\\"\"\r\n}";
    ASSERT_TRUE(waitUntil([&] { return rig.bridge.posts().back().body == expected; })) << rig.bridge.posts().back().body;

    // The status request goes first in every pass, and every request carries the token.
    const auto all = rig.bridge.requests();
    for (std::size_t i = 0; i < all.size(); ++i)
    {
        EXPECT_EQ(all[i].method, i % 2 == 0 ? "GET" : "POST") << i;
        EXPECT_EQ(all[i].path, i % 2 == 0 ? std::string("/api/public-status") : "/api/plugin/" + pluginIdOf(*rig.processor)) << i;
        EXPECT_EQ(all[i].headerValues("Authorization"), std::vector<std::string> { "Bearer secret-token" }) << i;
    }
}

TEST(ControlLoop, SendsTheShutdownNoticeExactlyOnceWithAToken)
{
    Rig rig;
    rig.bridge.setStatusReply(200, R"({"state":"connected","version":"0.3.0"})");
    rig.start();
    ASSERT_TRUE(rig.waitForPublication());
    const auto before = rig.bridge.requests().size();

    rig.processor.reset();

    const auto all = rig.bridge.requests();
    ASSERT_EQ(all.size(), before + 1);
    const auto& last = all.back();
    EXPECT_EQ(last.method, "POST");
    EXPECT_EQ(last.body, notice);
    EXPECT_EQ(last.body.size(), 47u);
    EXPECT_EQ(last.headerValues("Authorization"), std::vector<std::string> { "Bearer secret-token" });
    EXPECT_EQ(last.headerValues("Content-Type"), std::vector<std::string> { "application/json" });
}

// A token file without a usable token is no token: no request, no notice.
TEST(ControlLoop, ATokenFileWithoutAUsableTokenMakesNoRequest)
{
    Rig rig(false);
    rig.world.writeTokenFile("{}");
    rig.start();
    ASSERT_TRUE(rig.waitForPublication());

    std::vector<std::string> contents {
        "not json",
        "[\"token\"]",
        R"({"token":""})",
        R"({"other":"secret"})",
        "{\"token\":\"secret\\r\\nX-Injected: 1\"}",
        "{\"token\":\"secret\\n\"}",
    };
    for (const auto& hostile : hiddenNestingTexts())
        contents.push_back(hostile.text);

    for (const auto& content : contents)
    {
        const auto label = content.substr(0, 20);
        rig.world.writeTokenFile(content);
        rig.markPublished("marker");
        ASSERT_TRUE(waitUntil([&] { return statusOf(*rig.processor) != "marker"; })) << label;
        EXPECT_EQ(statusOf(*rig.processor), controlApi::statusText::noBridge) << label;
    }

    rig.processor.reset();
    EXPECT_TRUE(rig.bridge.requests().empty());
}

TEST(ControlLoop, SwitchingTransmissionOffGivesExactlyOneMoreFullPass)
{
    Rig rig(false);
    rig.start();

    setParameter(*rig.processor, parameterIds::send, 1.0f);
    ASSERT_TRUE(rig.waitForPublication());
    EXPECT_EQ(statusOf(*rig.processor), controlApi::statusText::noBridge);

    // Transmission goes off at a known point: while the lock that guards the
    // published state is held, a pass begins (reading Transmit on) and waits
    // for the lock to publish. Let go, it replaces the mark at once, and the
    // loop is in its one-second wait.
    {
        const juce::ScopedLock hold(rig.processor->connectionLock);
        ASSERT_TRUE(rig.awaitPassStart());
        setParameter(*rig.processor, parameterIds::send, 0.0f);
        rig.processor->connectionState.status = "held";
    }
    ASSERT_TRUE(waitUntil([&] { return statusOf(*rig.processor) != "held"; }));

    // The next pass reads Transmit off and still makes a full pass.
    rig.markPublished("marker");
    ASSERT_TRUE(waitUntil([&] { return statusOf(*rig.processor) != "marker"; }));
    EXPECT_EQ(statusOf(*rig.processor), controlApi::statusText::noBridge);

    // Two more passes begin: the one between them ran whole and published nothing.
    rig.markPublished("idle");
    ASSERT_TRUE(rig.awaitPassStart());
    ASSERT_TRUE(rig.awaitPassStart());
    EXPECT_EQ(statusOf(*rig.processor), "idle");
    EXPECT_TRUE(rig.bridge.requests().empty());
}

// The stop request must find the loop able to leave, the notice sent, within
// the destructor's 3000 ms, however the Bridge stalls.
struct StallCase
{
    const char* name;
    FakeBridge::Behaviour behaviour;
    int milliseconds; // drip interval, or answer delay
};

class StalledBridge : public testing::TestWithParam<StallCase>
{
};

TEST_P(StalledBridge, StillLetsTheLoopEndNormallyWithItsNotice)
{
    Rig rig;
    const auto& c = GetParam();
    rig.bridge.setStatusReply(200, R"({"state":"connected","version":"0.3.0"})");
    rig.bridge.setBehaviour(c.behaviour);
    rig.bridge.setDripInterval(std::chrono::milliseconds(c.milliseconds));
    rig.bridge.setAnswerDelay(std::chrono::milliseconds(c.milliseconds));
    rig.start();

    // Stop while the first status request is in flight.
    ASSERT_TRUE(rig.bridge.waitForRequests(1));
    EXPECT_TRUE(rig.processor->controlThread.stopThread(3000)) << "the control thread had to be killed";

    const auto all = rig.bridge.posts();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().body, notice);
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const auto& r) { return r.body == notice; }), 1);
}

INSTANTIATE_TEST_SUITE_P(ControlLoop,
                         StalledBridge,
                         testing::Values(StallCase { "hang", FakeBridge::Behaviour::hang, 0 },
                                         StallCase { "slowDrip", FakeBridge::Behaviour::drip, 100 },
                                         StallCase { "fastDrip", FakeBridge::Behaviour::drip, 2 },
                                         StallCase { "lateAnswers", FakeBridge::Behaviour::answer, 700 }),
                         [](const auto& row) { return std::string(row.param.name); });
