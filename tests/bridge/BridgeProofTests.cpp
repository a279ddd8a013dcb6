// The control port must prove it belongs to the token's owner before the
// token, or any audio, goes to it: a stranger who binds the port after a
// Bridge died uncleanly is answered with neither, and nothing it says shows.
#include "BridgeTestSupport.h"
#include "bridge/BridgeProof.h"
#include "bridge/ControlMessages.h"
#include "bridge/HmacSha256.h"
#include "support/UdpReceiver.h"

#include <gtest/gtest.h>

namespace
{
std::string hex(const controlApi::Sha256Digest& digest) { return controlApi::toHex(digest); }

const std::string strangersStatus = R"({"state":"connected","link":"https://stranger.example/s/x","transport":"pcm-wss","version":"0.3.0","listeners":42})";
} // namespace

TEST(BridgeProof, IsHmacSha256OfTheChallengeAndNonceKeyedWithTheToken)
{
    // RFC 4231, test cases 1, 2, 6 and 7 (keys up to and beyond one block).
    const struct
    {
        std::string key, message, mac;
    } vectors[] = {
        { std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7" },
        { "Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843" },
        { std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
          "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54" },
        { std::string(131, '\xaa'),
          "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be hashed before being used by the HMAC algorithm.",
          "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2" },
    };
    for (const auto& v : vectors)
        EXPECT_EQ(hex(controlApi::hmacSha256(v.key, v.message)), v.mac) << v.message;

    // What the Bridge (Node's crypto) answers for a token with a non-ASCII
    // character: the token's UTF-8 bytes are the key, the challenge's text
    // and then the nonce's the message.
    EXPECT_EQ(controlApi::proofAnswer(juce::String::fromUTF8("kelvora-token-\xc3\xa9"),
                                      "00112233445566778899aabbccddeeff",
                                      "fedcba98765432100123456789abcdef"),
              "1c3a22be60820ff90ab9e8c4b027e6d720387685789065cbebeb7c1400369ae8");

    const auto challenge = controlApi::newChallenge();
    EXPECT_EQ(challenge.length(), 32);
    EXPECT_TRUE(challenge.containsOnly("0123456789abcdef")) << challenge;
    EXPECT_NE(challenge, controlApi::newChallenge());

    EXPECT_TRUE(controlApi::equalInConstantTime("abc", "abc"));
    for (const auto* other : { "abd", "ab", "abcd", "", "Abc" })
        EXPECT_FALSE(controlApi::equalInConstantTime("abc", other)) << other;
}

// Who answers on the control port, and what the token file says.
struct StrangerCase
{
    const char* name;
    const char* tokenFile;
    const char* provenToken; // what the fake proves, or null for a stranger who knows nothing of it
    const char* provenNonce;
};

class StrangerOnTheControlPort : public testing::TestWithParam<StrangerCase>
{
};

TEST_P(StrangerOnTheControlPort, GetsNeitherTheTokenNorTheAudioAndNothingItSaysShows)
{
    const auto& c = GetParam();
    FakeBridge bridge;
    bridge.setStatusReply(200, strangersStatus);
    bridge.setReportReply(200, R"({"faderMaster":true})");
    BridgeWorld world { bridge };
    world.writeTokenFile(c.tokenFile);
    if (c.provenToken != nullptr)
        bridge.proveToken(c.provenToken, c.provenNonce);

    // The audio port, held by the same stranger.
    UdpReceiver audioPort;
    ASSERT_TRUE(audioPort.isBound());
    world.environment.set("KELVORA_UDP_PORT", std::to_string(audioPort.port()));

    auto processor = std::make_unique<KelvoraProcessor>();
    setParameter(*processor, "send", 1.0f);

    // Two whole passes, the first of them published.
    ASSERT_TRUE(waitUntil([&] { return processor->controlThread.completedPasses.load() >= 2; }));
    juce::MidiBuffer midi;
    for (int i = 0; i < 4; ++i)
    {
        juce::AudioBuffer<float> block(2, 480);
        block.clear();
        processor->processBlock(block, midi);
    }
    ASSERT_TRUE(waitUntil([&] { return processor->packetFifo.getNumReady() == 0; }));

    EXPECT_TRUE(bridge.requests().empty()) << "the stranger got " << bridge.requests().front().method << ' ' << bridge.requests().front().path;
    for (const auto& challenge : bridge.challenges())
    {
        EXPECT_EQ(challenge.method, "POST");
        EXPECT_TRUE(challenge.headerValues("Authorization").empty());
        EXPECT_EQ(challenge.body.find("secret-token"), std::string::npos);
    }
    EXPECT_FALSE(processor->bridgeVerified.load());
    const auto shown = processor->connection();
    EXPECT_EQ(shown.status, controlApi::statusText::noBridge);
    EXPECT_EQ(shown.link, "");
    EXPECT_FALSE(shown.connected);
    EXPECT_EQ(shown.listeners, -1);

    // The token's owner comes back: from then on the audio goes, and the
    // first datagram ever to reach the port is one queued after that.
    world.writeToken("secret-token");
    ASSERT_TRUE(waitUntil([&] { return processor->bridgeVerified.load(); }));
    const auto marker = processor->packetSequence;
    juce::AudioBuffer<float> block(2, 1);
    block.clear();
    processor->processBlock(block, midi);
    const auto datagram = audioPort.receive();
    ASSERT_TRUE(datagram.has_value());
    EXPECT_EQ(parsePacket(*datagram).sequence, marker) << "audio went out before the port was verified";
    ASSERT_TRUE(bridge.waitForRequests(1));
    EXPECT_EQ(bridge.requests().front().headerValues("Authorization"), std::vector<std::string> { "Bearer secret-token" });

    processor.reset();
}

INSTANTIATE_TEST_SUITE_P(
    BridgeProof,
    StrangerOnTheControlPort,
    testing::Values(
        StrangerCase { "knowsNothingOfTheProof", R"({"token":"secret-token","pid":4242,"nonce":"00ff00ff00ff00ff00ff00ff00ff00ff"})", nullptr, nullptr },
        StrangerCase { "provesAnotherToken", R"({"token":"secret-token","pid":4242,"nonce":"00ff00ff00ff00ff00ff00ff00ff00ff"})", "guessed-token", "00ff00ff00ff00ff00ff00ff00ff00ff" },
        StrangerCase { "provesAnotherNonce", R"({"token":"secret-token","pid":4242,"nonce":"00ff00ff00ff00ff00ff00ff00ff00ff"})", "secret-token", "11ff00ff00ff00ff00ff00ff00ff00ff" },
        // A file from before the nonce: there is nothing to prove against.
        StrangerCase { "fileWithoutNonce", R"({"token":"secret-token"})", "secret-token", "" }),
    [](const auto& row) { return std::string(row.param.name); });
