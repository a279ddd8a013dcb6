// Where Kelvora finds the Bridge: the configuration directory shared with it
// and the URL of its control API, as the KELVORA_ variables set them, and the
// platform's default folders for the configuration and the Bridge runtime
// when no variable names them.
//
// macOS keeps the Application Support folders. Elsewhere the XDG base
// directories apply: a normal user can install the runtime there without
// root, and the plug-in in the DAW finds it without any variable set.
//
// Pure look-ups of the environment, read afresh on every call; callable from
// any thread but the audio thread. Nothing is created.
#pragma once

#include <juce_core/juce_core.h>

namespace controlApi
{
// The directory shared with the Bridge ("local-admin.json", "bridge.log"):
// "KELVORA_CONFIG_DIR" when set and not empty, otherwise
// defaultConfigDirectory(). Only names it; creates nothing.
juce::File configDirectory();

// The Bridge runtime to start ("node", "bridge/launcher.mjs"):
// "KELVORA_RUNTIME_DIR" when set and not empty, otherwise
// defaultRuntimeDirectory().
juce::File runtimeDirectory();

// "http://127.0.0.1:" + port + path, with the port from "KELVORA_CONTROL_PORT"
// (default "49161"; an empty value is kept as it is). Empty when the port text
// holds anything but decimal digits: it must never be able to move the
// request to another host or path.
juce::String controlUrl(const juce::String& path);

// macOS: ~/Library/Application Support/Kelvora.
// Elsewhere: $XDG_CONFIG_HOME/Kelvora, by default ~/.config/Kelvora.
juce::File defaultConfigDirectory();

// macOS: /Library/Application Support/Kelvora/runtime.
// Elsewhere: $XDG_DATA_HOME/Kelvora/runtime, by default ~/.local/share/Kelvora/runtime.
juce::File defaultRuntimeDirectory();
} // namespace controlApi
