// Starting the Bridge when none answers while the user wants to transmit,
// and reaping the Bridges this process started once they have exited.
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

// Collects the exit status of every Bridge that startBridge() started, in
// any instance, and that has exited since, so that none stays a zombie in
// the host. Never blocks, and never waits for a process it did not start.
// Control thread.
void reapExitedBridges();

namespace detail
{
// How the child is kept from inheriting the host's descriptors above 2:
// closed by the system in one step (posix_spawn_file_actions_addclosefrom_np,
// or POSIX_SPAWN_CLOEXEC_DEFAULT on Apple), or one close action per
// descriptor that the host has open, where the system offers neither.
enum class DescriptorClosing
{
    systemWide,
    oneByOne
};

// The way this build uses.
DescriptorClosing platformDescriptorClosing();

// startBridge() with the way of closing descriptors chosen.
bool startBridge(DescriptorClosing closing);
} // namespace detail
} // namespace controlApi
