// Starting the Bridge when none answers while the user wants to transmit.
#pragma once

#include <juce_core/juce_core.h>

namespace controlApi
{
// Starts "node bridge/launcher.mjs --headless" from the runtime directory
// ("KELVORA_RUNTIME_DIR", or the installed default) as a child of the host,
// input from /dev/null, output and errors appended to "bridge.log" in the
// configuration directory, no other descriptor inherited. Returns true when
// the child was spawned. Does nothing when "KELVORA_DISABLE_AUTOSTART" is "1"
// or either file is missing. Control thread.
bool startBridge();
} // namespace controlApi
