// Access to the Bridge's control API: where the configuration directory is,
// and one blocking HTTP request to 127.0.0.1.
//
// Called on the "Kelvora control" thread only (the control loop and the
// Bridge autostart), except ClientLibrary; tests call them directly. The
// functions keep no state: the environment is read afresh on every call.
#pragma once

#include <juce_core/juce_core.h>

namespace controlApi
{
// The directory shared with the Bridge ("local-admin.json", "bridge.log"):
// "KELVORA_CONFIG_DIR" when set and not empty, otherwise the platform's
// default (bridge/Locations.h). Only names it; creates nothing.
juce::File configDirectory();

// "http://127.0.0.1:" + port + path, with the port from "KELVORA_CONTROL_PORT"
// (default "49161"; an empty value is kept as it is). Empty when the port text
// holds anything but decimal digits: it must never be able to move the
// request to another host or path.
juce::String controlUrl(const juce::String& path);

// True when the token can go into a header: no control characters, which
// would let it end the header line and add others.
bool isUsableToken(const juce::String& token);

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

// The text of a reply, a token file or a saved state: empty unless the bytes are well-formed
// UTF-8 (no overlong forms, no surrogates, nothing beyond U+10FFFF) without
// a NUL. The framework's own check lets malformed sequences through, and its
// string iteration then steps past the end of the text.
juce::String textOfMessage(const void* data, size_t size);

// JSON::parse on text that holds no more '[' and '{' than a Bridge's messages
// ever do (64), counted wherever they stand: the parser recurses once per
// level, and a deep text would overflow the control thread's stack. A void
// var for any other text.
juce::var parseBoundedJson(const juce::String& text);
} // namespace controlApi
