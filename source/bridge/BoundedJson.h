// JSON parsing of text from outside Kelvora (a reply, a token file), held
// within what the framework's parser survives.
//
// Keeps no state; callable from any thread but the audio thread.
#pragma once

#include <juce_core/juce_core.h>

namespace controlApi
{
// JSON::parse on text that holds no more '[' and '{' than a Bridge's messages
// ever do (64), counted wherever they stand: the parser recurses once per
// level, and a deep text would overflow the control thread's stack. A number
// with more digits than the parser can add up refuses the text too. A void
// var for any other text.
juce::var parseBoundedJson(const juce::String& text);
} // namespace controlApi
