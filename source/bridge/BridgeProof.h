// Whether what answers on the control port is the Bridge that wrote the
// token file. A Bridge that died without removing "local-admin.json" leaves
// its port free for any local user; the token must not go to them, nor the
// audio. The Bridge names a public "nonce" beside the token; the plug-in
// posts a fresh random challenge to "/api/challenge", without the token, and
// only the token's owner can answer HMAC-SHA256(token, challenge + nonce).
//
// Called on the "Kelvora control" thread.
#pragma once

#include <juce_core/juce_core.h>

namespace controlApi
{
inline const juce::String challengePath { "/api/challenge" };

// 32 lower-case hexadecimal digits from the system's random source, or the
// empty text when it gives nothing.
juce::String newChallenge();

// The answer only the token's owner can give: HMAC-SHA256 keyed with the
// token's UTF-8 bytes over the challenge's text followed by the nonce's, as
// 64 lower-case hexadecimal digits.
juce::String proofAnswer(const juce::String& token, const juce::String& challenge, const juce::String& nonce);

// Asks the control port for the proof and checks it in constant time. False
// when there is no nonce, no answer, or a wrong one. Nothing of the token is
// sent.
bool controlPortHoldsToken(const juce::String& token, const juce::String& nonce);
} // namespace controlApi
