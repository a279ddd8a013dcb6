// The bearer token: the one the Bridge leaves in "local-admin.json" with
// its public nonce, and whether a token can go into a header line.
#pragma once

#include <juce_core/juce_core.h>

namespace controlApi
{
// The text form of the member "token" of the JSON object in tokenFile, or the
// empty text when the file is missing, unreadable, not a regular file once
// links are followed (a FIFO, a device, a directory), larger than
// maxReplyBytes, not a JSON object, has no "token", or when the token holds
// control characters (it goes into a header line). Returns at once whatever
// stands there. Control thread.
juce::String readToken(const juce::File& tokenFile);

// What the control loop takes from the file: the token as readToken() gives
// it, and the text form of the member "nonce" (empty when absent), with
// which the control port proves it is the token's owner (BridgeProof.h).
struct StoredToken
{
    juce::String token;
    juce::String nonce;
};
StoredToken readTokenFile(const juce::File& tokenFile);

// True when the token can go into a header: no control characters, which
// would let it end the header line and add others.
bool isUsableToken(const juce::String& token);
} // namespace controlApi
