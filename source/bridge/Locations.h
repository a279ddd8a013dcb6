// Where Kelvora's files live when no environment variable names them: the
// configuration directory shared with the Bridge, and the Bridge runtime.
//
// macOS keeps the Application Support folders. Elsewhere the XDG base
// directories apply: a normal user can install the runtime there without
// root, and the plug-in in the DAW finds it without any variable set.
//
// Pure look-ups of the environment; callable from any thread but the audio
// thread. Nothing is created.
#pragma once

#include <juce_core/juce_core.h>

namespace controlApi
{
// macOS: ~/Library/Application Support/Kelvora.
// Elsewhere: $XDG_CONFIG_HOME/Kelvora, by default ~/.config/Kelvora.
juce::File defaultConfigDirectory();

// macOS: /Library/Application Support/Kelvora/runtime.
// Elsewhere: $XDG_DATA_HOME/Kelvora/runtime, by default ~/.local/share/Kelvora/runtime.
juce::File defaultRuntimeDirectory();
} // namespace controlApi
