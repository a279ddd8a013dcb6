// One blocking HTTP request to the Bridge's control API on 127.0.0.1, and
// libcurl's global state that it needs.
//
// request() is called on the "Kelvora control" thread only (the control
// loop), ClientLibrary on the message thread; tests call them directly.
// request() keeps no state: the environment is read afresh on every call.
#pragma once

#include <juce_core/juce_core.h>

namespace controlApi
{
// One request to the control API: a GET when body is empty, otherwise a POST
// carrying body byte for byte. Both carry "Authorization: Bearer " + token and
// "Content-Type: application/json". Returns the parsed JSON (object or array)
// of a status-200 reply, or a void var for every failure: nothing listening,
// a time-out, a redirect, another status, a reply that is empty, not JSON,
// holds more than 64 '[' and '{' (in strings too) or is larger than
// maxReplyBytes.
//
// Blocks for at most exchangeTimeoutMs, so that a Bridge that hangs or drips
// its reply cannot hold the control thread past the processor's destructor.
juce::var request(const juce::String& path, const juce::String& token, const juce::String& body);

// The same exchange without the "Authorization" header: for the one request
// made before the port has shown that it may have the token.
juce::var requestWithoutToken(const juce::String& path, const juce::String& body);

inline constexpr int connectionTimeoutMs = 700;
inline constexpr int exchangeTimeoutMs = 800;
inline constexpr size_t maxReplyBytes = 64 * 1024;

// Holds libcurl's global state for the life of every object of it: the first
// one alive initialises it, the last one to go cleans it up. Left to the
// first request instead, the initialisation would run on whichever control
// thread came first, racing other threads of the host that use libcurl.
// Constructed and destroyed on the message thread, before the control thread
// starts and after it has ended.
class ClientLibrary final
{
public:
    ClientLibrary();
    ~ClientLibrary();

private:
    JUCE_DECLARE_NON_COPYABLE(ClientLibrary)
};
} // namespace controlApi
