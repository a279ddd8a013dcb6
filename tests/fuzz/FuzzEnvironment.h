// What every fuzz target sets up once: JUCE, with this thread as its message
// thread, and an environment in which an instance neither finds nor starts a
// Bridge (an empty configuration directory of its own, autostart off).
#pragma once

#include <juce_events/juce_events.h>

#include <cstddef>
#include <cstdint>
#include <functional>

// libFuzzer's entry points, defined by each target.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// Call from LLVMFuzzerInitialize, before any instance is made.
void prepareFuzzEnvironment();

// Call from LLVMFuzzerInitialize once the target has made what it keeps for
// the whole run. At exit, endTarget runs first, then JUCE shuts down and the
// configuration directory goes, all before the statics that JUCE made on the
// way (its list of objects to delete at shutdown among them) are destroyed:
// a JUCE initialiser that is itself a static would be destroyed after them
// and free that list a second time.
void shutDownAtExit(std::function<void()> endTarget = {});

// Lets this thread's stack grow no further than a secondary thread's on
// macOS (512 KiB), where a DAW runs the control thread: input that makes a
// parser recurse deeply then crashes the target, as it would crash the DAW.
// Only the main thread is affected, and only while its stack is still small.
void limitStackToSecondaryThreadSize();

// The configuration directory the environment points at.
juce::File fuzzConfigDirectory();
