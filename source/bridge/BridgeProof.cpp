/*
 * Tests whether the process on the control port knows the token, without sending it. A random
 * challenge is posted, the expected HMAC is computed here over the same challenge and nonce, and
 * the two texts are compared. A step that yields nothing usable ends in false.
 */
#include "bridge/BridgeProof.h"

#include "bridge/ControlMessages.h"
#include "bridge/ControlRequests.h"
#include "bridge/HmacSha256.h"

#include <array>
#include <cstdint>

#if JUCE_MAC
 #include <sys/random.h>
#endif
#include <unistd.h>

namespace controlApi
{
juce::String newChallenge()
{
    std::array<std::uint8_t, 16> bytes {};
    if (::getentropy(bytes.data(), bytes.size()) != 0)
        return {};

    // Group size 0 leaves out the spaces between bytes, so 16 bytes give 32 digits.
    return juce::String::toHexString(bytes.data(), static_cast<int>(bytes.size()), 0);
}

juce::String proofAnswer(const juce::String& token, const juce::String& challenge, const juce::String& nonce)
{
    const auto digest = hmacSha256(token.toStdString(), (challenge + nonce).toStdString());
    return juce::String(toHex(digest));
}

bool controlPortHoldsToken(const juce::String& token, const juce::String& nonce)
{
    const auto challenge = newChallenge();
    if (token.isEmpty() || nonce.isEmpty() || challenge.isEmpty())
        return false;

    const auto reply = requestWithoutToken(challengePath, "{\"challenge\":\"" + challenge + "\"}");
    // A failed request gives a void var, which stops here as well.
    if (! isJsonObject(reply))
        return false;

    const auto answer = reply.getProperty("answer", {});
    if (! answer.isString())
        return false;

    return equalInConstantTime(answer.toString().toStdString(), proofAnswer(token, challenge, nonce).toStdString());
}
} // namespace controlApi
