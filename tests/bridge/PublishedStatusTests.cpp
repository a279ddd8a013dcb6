// Every row of what a pass publishes, from the status reply a fake Bridge
// gives to a real processor's first pass.
#include "BridgeTestSupport.h"
#include "bridge/ControlMessages.h"

#include <gtest/gtest.h>

namespace
{
// Drives a real processor through one control pass against a fake Bridge and checks what that pass
// publishes. Each row of the table pairs a status reply with the expected connection state. The
// test puts the reply in place, creates the processor, waits for the first published status and
// compares it with the row. The rows cover the wording, when a link is kept or dropped, how a
// listener count is read, and whether a report follows.
struct StatusCase
{
    // Becomes the test's name suffix through the lambda at the end of the table, so it must be
    // unique and hold no spaces or punctuation.
    const char* name;
    int httpStatus;
    const char* reply;
    const char* status;
    bool connected;
    // Empty when the reply is unusable or its version is not accepted. Otherwise the reply's link
    // is expected even while connected is false, as in "notConnectedWithLink".
    const char* link;
    // -1 means no count: the reply gave none or was unusable. Counts are expected within 0 to 128
    // with fractions cut off, so 500 gives 128, -3 gives 0 and 12.7 gives 12; a number sent as
    // text counts too, "7" giving 7.
    int listeners;
    // True even for an old Bridge; false for an HTTP error or a body that is no status object.
    bool reported; // whether a report follows the status request
};

class PublishedStatus : public testing::TestWithParam<StatusCase>
{
};

// Must stay equal to the link spelled out inside the JSON replies below, which cannot refer to
// this constant.
const auto shareLink = "https://listen.example/s/abc";
} // namespace

TEST_P(PublishedStatus, FollowsTheStatusReply)
{
    const auto& c = GetParam();
    // Declared before the processor, so it is destroyed after it and still answers while the
    // processor shuts down.
    FakeBridge bridge;
    BridgeWorld world(bridge);
    world.writeToken("token");
    // Token and reply must both be in place before the processor exists, or its first pass could
    // meet the fake's default "{}" and publish that result instead.
    bridge.setStatusReply(c.httpStatus, c.reply);

    auto processor = std::make_unique<KelvoraProcessor>();
    // "Desativado" is the status before any pass has published, so leaving it marks the end of the
    // first pass. A row expecting that text would time out here.
    ASSERT_TRUE(waitUntil([&] { return statusOf(*processor) != "Desativado"; }));

    // One copy for all the checks, so a later pass cannot mix its values into them.
    const auto state = processor->connection();
    EXPECT_EQ(state.status, juce::String(c.status));
    EXPECT_EQ(state.connected, c.connected);
    EXPECT_EQ(state.link, juce::String(c.link));
    EXPECT_EQ(state.listeners, c.listeners);
    // Exact because the report goes out before the status is published, and the next full pass is
    // about a second away. A long pause before this line could let a second report in.
    EXPECT_EQ(bridge.countOf("POST"), c.reported ? 1u : 0u);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(ControlLoop, PublishedStatus, testing::Values(
    StatusCase { "public", 200, R"({"state":"connected","link":"https://listen.example/s/abc","transport":"pcm-wss","version":"0.3.0","listeners":5})",
                 "Conectado / servico publico", true, shareLink, 5, true },
    StatusCase { "otherTransport", 200, R"({"state":"connected","link":"https://listen.example/s/abc","transport":"webrtc","version":"0.3.0"})",
                 "Conectado / pronto para compartilhar", true, shareLink, -1, true },
    StatusCase { "connectedWithoutLink", 200, R"({"state":"connected","link":"","transport":"pcm-wss","version":"0.3.0","listeners":500})",
                 "Bridge ativo / servico publico indisponivel", false, "", 128, true },
    StatusCase { "notConnectedWithLink", 200, R"({"state":"starting","link":"https://listen.example/s/abc","version":"0.3.0","listeners":-3})",
                 "Bridge ativo / servico publico indisponivel", false, shareLink, 0, true },
    StatusCase { "stateCaseMatters", 200, R"({"state":"Connected","link":"https://listen.example/s/abc","version":"0.3.0","listeners":128})",
                 "Bridge ativo / servico publico indisponivel", false, shareLink, 128, true },
    StatusCase { "nativeError", 200, R"({"state":"connected","link":"https://listen.example/s/abc","transport":"pcm-wss","nativeError":"no wrtc","version":"0.3.0","listeners":0})",
                 "WebRTC indisponivel / reinstale o pacote completo", false, shareLink, 0, true },
    StatusCase { "nativeErrorFalse", 200, R"({"state":"connected","link":"https://listen.example/s/abc","nativeError":false,"version":"0.3.0","listeners":"7"})",
                 "WebRTC indisponivel / reinstale o pacote completo", false, shareLink, 7, true },
    // A count as text with an exponent too long for the framework's reader.
    StatusCase { "listenersTextLongExponent", 200, R"({"state":"connected","link":"https://listen.example/s/abc","transport":"pcm-wss","version":"0.3.0","listeners":"1E80088888888&84"})",
                 "Conectado / servico publico", true, shareLink, 128, true },
    StatusCase { "listenersTextNegativeExponent", 200, R"({"state":"connected","link":"https://listen.example/s/abc","transport":"pcm-wss","version":"0.3.0","listeners":" 4.5e-1"})",
                 "Conectado / servico publico", true, shareLink, 0, true },
    StatusCase { "nativeErrorNull", 200, R"({"state":"connected","link":"https://listen.example/s/abc","transport":"pcm-wss","nativeError":null,"version":"0.3.0","listeners":12.7})",
                 "Conectado / servico publico", true, shareLink, 12, true },
    StatusCase { "versionAbsent", 200, R"({"state":"connected","link":"https://listen.example/s/abc","transport":"pcm-wss","listeners":3})",
                 "Bridge antigo ativo / feche-o e reabra a DAW", false, "", 3, true },
    StatusCase { "versionOther", 200, R"({"state":"connected","link":"https://listen.example/s/abc","transport":"pcm-wss","version":"0.3.1"})",
                 "Bridge antigo ativo / feche-o e reabra a DAW", false, "", -1, true },
    StatusCase { "versionWinsOverNativeError", 200, R"({"state":"connected","link":"https://listen.example/s/abc","nativeError":"x","version":"0.2.9","listeners":1e12})",
                 "Bridge antigo ativo / feche-o e reabra a DAW", false, "", 128, true },
    StatusCase { "refusedToken", 401, R"({"state":"connected","link":"https://listen.example/s/abc","version":"0.3.0"})",
                 "Bridge indisponivel / instale o pacote completo", false, "", -1, false },
    StatusCase { "serverError", 500, R"({"state":"connected","version":"0.3.0"})",
                 "Bridge indisponivel / instale o pacote completo", false, "", -1, false },
    StatusCase { "emptyBody", 200, "",
                 "Bridge indisponivel / instale o pacote completo", false, "", -1, false },
    StatusCase { "notJson", 200, "connected",
                 "Bridge indisponivel / instale o pacote completo", false, "", -1, false },
    StatusCase { "emptyArray", 200, "[]",
                 "Bridge indisponivel / instale o pacote completo", false, "", -1, false }),
    [](const auto& row) { return std::string(row.param.name); });
// clang-format on
