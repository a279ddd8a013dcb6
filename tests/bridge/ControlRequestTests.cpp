// controlUrl() and request() against a fake Bridge on
// real loopback sockets: request shapes, which replies count, and the safe
// forms (port text, token text, proxies, slow or oversized replies).
#include "BridgeTestSupport.h"
#include "bridge/ControlRequests.h"
#include "bridge/Locations.h"
#include "support/BoundedThread.h"

#include <gtest/gtest.h>

#include <memory>

namespace
{
const juce::String statusPath { "/api/public-status" };

// A port on which nothing listens: a fake's, after it has gone.
int closedPort()
{
    // The port is read before the destructor of the fake runs, so the caller gets the number of a
    // listener that has just closed.
    const FakeBridge gone;
    return gone.port();
}
} // namespace

TEST(ControlUrl, UsesThePortTextAndRefusesAnythingButDigits)
{
    ScopedEnvironment environment;

    // Unset and empty differ: without the variable the default port is used, while an empty text
    // is taken as it stands and leaves nothing after the colon.
    environment.unset("KELVORA_CONTROL_PORT");
    EXPECT_EQ(controlApi::controlUrl(statusPath), "http://127.0.0.1:49161/api/public-status");

    // An empty url means refused. Pasted in unchecked, "1@" and a second host would turn the
    // intended host into user information, while '#' or '?' would push the path into a fragment or
    // a query.
    const struct
    {
        const char* port;
        const char* url;
    } cases[] = {
        { "", "http://127.0.0.1:/api/public-status" },
        { "5000", "http://127.0.0.1:5000/api/public-status" },
        { "49161/elsewhere", "" },
        { "1@127.0.0.2:80", "" },
        { "80#", "" },
        { "80?", "" },
        { " 80", "" },
        { "+80", "" },
        { "-1", "" },
        { "80\r\nHost: x", "" },
    };

    for (const auto& c : cases)
    {
        environment.set("KELVORA_CONTROL_PORT", c.port);
        EXPECT_EQ(controlApi::controlUrl(statusPath), juce::String(c.url)) << "port text: " << c.port;
    }
}

TEST(ControlRequest, GetAndPostCarryBothHeadersAndTheBodyByteForByte)
{
    FakeBridge bridge;
    ScopedEnvironment environment;
    environment.set("KELVORA_CONTROL_PORT", std::to_string(bridge.port()));
    bridge.setStatusReply(200, R"({"state":"connected"})");
    bridge.setReportReply(200, R"({"faderMaster":true})");

    // The space and the signs would change under URL or form encoding, so the header check below
    // shows that the token goes out as it is.
    const juce::String token { "t0k en+/=_~" };
    // The literal is split because the 'd' that follows is a hex digit and would be read as part
    // of the escape. The bare line feeds must also arrive without becoming CR LF.
    const auto body = juce::String::fromUTF8("{\n  \"name\": \"Est\xc3\xba" "dio\"\n}");

    // The body picks the method: an empty one makes a GET, any other a POST.
    const auto status = controlApi::request(statusPath, token, {});
    const auto report = controlApi::request("/api/plugin/00ff", token, body);

    EXPECT_EQ(status["state"].toString(), "connected");
    EXPECT_TRUE(static_cast<bool>(report["faderMaster"]));

    const auto requests = bridge.requests();
    ASSERT_EQ(requests.size(), 2u);

    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/api/public-status");
    EXPECT_EQ(requests[0].body, "");

    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].path, "/api/plugin/00ff");
    EXPECT_EQ(requests[1].body, std::string(body.toRawUTF8()));

    for (const auto& request : requests)
    {
        EXPECT_EQ(request.headerValues("Authorization"), std::vector<std::string> { "Bearer t0k en+/=_~" }) << request.method;
        EXPECT_EQ(request.headerValues("Content-Type"), std::vector<std::string> { "application/json" }) << request.method;
        // libcurl may add this header to a POST and hold the body back until the server agrees or
        // a wait runs out.
        EXPECT_TRUE(request.headerValues("Expect").empty());
    }
}

// Each request runs on a thread with a secondary thread's small stack, as a
// DAW's control thread may have: a reply that makes the parser recurse deeply
// crashes the test.
TEST(ControlRequest, OnlyAStatus200WithJsonObjectOrArrayIsAnAnswer)
{
    FakeBridge bridge;
    ScopedEnvironment environment;
    environment.set("KELVORA_CONTROL_PORT", std::to_string(bridge.port()));

    // Both flags false means that the reply must come back void.
    struct Case
    {
        int status;
        std::string body;
        bool isObject;
        bool isArray;
    };
    // The 100000 bracket pairs are balanced, valid JSON, so they are refused for their depth
    // alone. An integer of 18 digits is at most 10^18 - 1, below the signed 64-bit limit of about
    // 9.2 * 10^18, so whatever its digits it cannot overflow.
    std::vector<Case> cases {
        { 200, R"({"listeners":3})", true, false },
        { 200, "[]", false, true },
        { 200, "", false, false },
        { 200, "42", false, false },
        { 200, "\"text\"", false, false },
        { 200, "not json", false, false },
        { 200, std::string(100000, '[') + std::string(100000, ']'), false, false },
        { 404, R"({"listeners":3})", false, false },
        { 401, R"({"listeners":3})", false, false },
        { 500, R"({"listeners":3})", false, false },
        { 201, R"({"listeners":3})", false, false },
        // Brackets count wherever they stand, inside strings too: a few
        // dozen pass, a hundred are refused.
        { 200, R"({"link":")" + std::string(40, '[') + R"("})", true, false },
        { 200, R"({"link":")" + std::string(100, '{') + R"("})", false, false },
        // Long runs of digits inside a link, and integers of up to 18 digits, are read.
        { 200, R"({"link":"http://h:1/listen/a12345678901234567890123/","listeners":123456789012345678})", true, false },
        // So are exponents that fit, and digit runs after an 'e' inside a link.
        { 200, R"({"link":"http://h:1/listen/b1e1234567890123/","rate":1.5e0003,"gain":-2E-308})", true, false },
    };
    // Sent with status 200, so that only the text itself can be the reason for refusing them.
    for (const auto& hostile : hiddenNestingTexts())
        cases.push_back({ 200, hostile.text, false, false });

    for (const auto& c : cases)
    {
        bridge.setStatusReply(c.status, c.body);
        const auto label = std::to_string(c.status) + " " + c.body.substr(0, 20);
        // The lambda holds its own share of the result, so the thread still has somewhere valid to
        // write if it outlasts this iteration.
        const auto result = std::make_shared<juce::var>();
        ASSERT_TRUE(finishesOnThread([result] { *result = controlApi::request(statusPath, "token", {}); }, std::chrono::seconds(10))) << label;
        const auto& reply = *result;

        EXPECT_EQ(reply.getDynamicObject() != nullptr, c.isObject) << label;
        EXPECT_EQ(reply.isArray(), c.isArray) << label;
        if (c.isArray)
        {
            EXPECT_EQ(reply.size(), 0) << label;
        }
        if (! c.isObject && ! c.isArray)
        {
            // Checked apart from the two flags, because 42 or "text" would parse to a value that
            // is neither object nor array and yet not void.
            EXPECT_TRUE(reply.isVoid()) << label;
        }
    }

    // One request for each case: a refused reply is not asked for again, and each void result did
    // follow a real exchange.
    EXPECT_EQ(bridge.requests().size(), cases.size());
}

TEST(ControlRequest, FollowsNoRedirectAndFailsQuietlyWithNobodyListening)
{
    FakeBridge bridge;
    ScopedEnvironment environment;
    environment.set("KELVORA_CONTROL_PORT", std::to_string(bridge.port()));
    // The body would count as an answer under status 200, so the void result comes from the
    // status.
    bridge.setStatusReply(302, R"({"state":"connected"})");

    EXPECT_TRUE(controlApi::request(statusPath, "token", {}).isVoid());
    EXPECT_EQ(bridge.requests().size(), 1u);

    // The URL is built anew for each request, so a changed port takes effect at once.
    environment.set("KELVORA_CONTROL_PORT", std::to_string(closedPort()));
    EXPECT_TRUE(controlApi::request(statusPath, "token", {}).isVoid());
}

TEST(ControlRequest, APortTextWithMoreThanDigitsReachesNoHostAndNoPath)
{
    FakeBridge bridge;
    FakeBridge elsewhere("127.0.0.2");
    ScopedEnvironment environment;
    bridge.setStatusReply(200, "{}");
    elsewhere.setStatusReply(200, "{}");

    const auto port = std::to_string(bridge.port());
    const auto otherPort = std::to_string(elsewhere.port());
    // Each text contains the port of a live fake. If it were pasted into the URL unchecked, the
    // request would reach one of the two and be recorded, so the empty lists below show a refusal
    // and not just a failed connection.
    const std::string portTexts[] = {
        port + "/other",
        port + "?x=",
        port + "#",
        "1@127.0.0.2:" + otherPort,
        port + "@127.0.0.2:" + otherPort,
    };

    for (const auto& text : portTexts)
    {
        environment.set("KELVORA_CONTROL_PORT", text);
        EXPECT_TRUE(controlApi::request(statusPath, "secret", {}).isVoid()) << text;
    }

    EXPECT_TRUE(bridge.requests().empty());
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(ControlRequest, ATokenWithControlCharactersIsNeverSent)
{
    FakeBridge bridge;
    ScopedEnvironment environment;
    environment.set("KELVORA_CONTROL_PORT", std::to_string(bridge.port()));
    // An empty object counts as an answer, so a token that did go out would give a result that is
    // not void.
    bridge.setStatusReply(200, "{}");

    // CR LF would end the header line and start another. The lone CR, lone LF, tab, DEL and 0x01
    // show that the rule covers control characters in general, not just that pair.
    for (const auto* token : { "abc\r\nX-Injected: 1", "abc\ndef", "abc\rdef", "abc\tdef", "abc\x7f", "abc\x01" })
        EXPECT_TRUE(controlApi::request(statusPath, token, {}).isVoid()) << juce::String(token).quoted();

    EXPECT_TRUE(bridge.requests().empty());
}

TEST(ControlRequest, IgnoresProxySettingsSoTheTokenStaysOnLoopback)
{
    FakeBridge bridge;
    FakeBridge proxy;
    ScopedEnvironment environment;
    environment.set("KELVORA_CONTROL_PORT", std::to_string(bridge.port()));
    const auto proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
    // libcurl knows the general proxy variable in both cases, but the one for plain HTTP in lower
    // case only; setting all four leaves no spelling untried.
    for (const auto* name : { "http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy" })
        environment.set(name, proxyUrl);
    // An inherited exception for loopback would bypass the proxy by itself, and the test would
    // pass without showing anything.
    environment.unset("no_proxy");
    environment.unset("NO_PROXY");
    bridge.setStatusReply(200, R"({"state":"connected"})");

    EXPECT_NE(controlApi::request(statusPath, "secret", {}).getDynamicObject(), nullptr);
    EXPECT_EQ(bridge.requests().size(), 1u);
    // The reply alone does not settle it: a proxy could have passed the request on, token
    // included, so its own list has to be empty.
    EXPECT_TRUE(proxy.requests().empty());
}

// Hanging and dripping Bridges are bounded by the exchange time-out; how
// long that takes is measured by bridge_measurements, not asserted here.
TEST(ControlRequest, AHangingOrDrippingBridgeGivesNoReply)
{
    FakeBridge bridge;
    ScopedEnvironment environment;
    environment.set("KELVORA_CONTROL_PORT", std::to_string(bridge.port()));

    // At one byte an interval, 100 ms gives 10 bytes/s and 2 ms gives 500. A minimum rate of 100
    // bytes/s would stop only the first; the second keeps data flowing and ends only through a
    // limit on the whole exchange.
    const struct
    {
        FakeBridge::Behaviour behaviour;
        int dripMs;
        const char* name;
    } cases[] = {
        { FakeBridge::Behaviour::hang, 0, "hang" },
        { FakeBridge::Behaviour::drip, 100, "drip below 100 bytes/s" },
        { FakeBridge::Behaviour::drip, 2, "drip at 500 bytes/s" },
    };

    for (const auto& c : cases)
    {
        bridge.setBehaviour(c.behaviour);
        bridge.setDripInterval(std::chrono::milliseconds(c.dripMs));
        EXPECT_TRUE(controlApi::request(statusPath, "token", {}).isVoid()) << c.name;
        // The POST is tried as well, since a pass of the control loop makes both requests and
        // either could stall it.
        EXPECT_TRUE(controlApi::request("/api/plugin/00", "token", "{}").isVoid()) << c.name;
    }
}

TEST(ControlRequest, AnOversizedReplyIsNoReply)
{
    FakeBridge bridge;
    ScopedEnvironment environment;
    environment.set("KELVORA_CONTROL_PORT", std::to_string(bridge.port()));
    bridge.setBehaviour(FakeBridge::Behaviour::oversized);

    // A declared length can be refused before the body is read. A chunked reply announces no
    // total, so the bytes have to be counted as they arrive.
    for (const auto withLength : { true, false })
    {
        bridge.setOversized(100u * 1024u * 1024u, withLength);
        EXPECT_TRUE(controlApi::request(statusPath, "token", {}).isVoid()) << (withLength ? "with length" : "chunked");
    }

    // A large but real reply, just within the bound, still counts.
    const std::string prefix = R"({"link":")", suffix = R"("})";
    // The fake keeps its behaviour until told otherwise, so it has to leave the oversized mode
    // before the fixed reply is used.
    bridge.setBehaviour(FakeBridge::Behaviour::answer);
    // The prefix takes 9 bytes and the suffix 2, so maxReplyBytes - 11 filler characters make the
    // body exactly maxReplyBytes long: the bound itself is still accepted.
    bridge.setStatusReply(200, prefix + std::string(controlApi::maxReplyBytes - prefix.size() - suffix.size(), 'x') + suffix);
    EXPECT_NE(controlApi::request(statusPath, "token", {}).getDynamicObject(), nullptr);
}
