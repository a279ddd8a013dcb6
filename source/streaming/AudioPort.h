// The Bridge's UDP audio port, from "KELVORA_UDP_PORT".
#pragma once

#include <juce_core/juce_core.h>

inline constexpr int defaultAudioPort = 49160;

// Read like atoi (leading spaces, a sign, digits up to the first other
// character); anything outside 1..65535 gives the default port.
int audioPortFromText(const juce::String& text);

// The port named by "KELVORA_UDP_PORT", or the default when it is not set.
int configuredAudioPort();
