// Bytes from outside Kelvora (a reply, a token file, a saved state) taken as
// text only when they are well-formed UTF-8.
//
// Keeps no state; callable from any thread but the audio thread.
#pragma once

#include <juce_core/juce_core.h>

namespace controlApi
{
// The text of a reply, a token file or a saved state: empty unless the bytes are well-formed
// UTF-8 (no overlong forms, no surrogates, nothing beyond U+10FFFF) without
// a NUL. The framework's own check lets malformed sequences through, and its
// string iteration then steps past the end of the text.
juce::String textOfMessage(const void* data, size_t size);
} // namespace controlApi
