// What every fuzz target sets up once: JUCE, with this thread as its message
// thread, and an environment in which an instance neither finds nor starts a
// Bridge (an empty configuration directory of its own, autostart off).
#pragma once

#include <juce_events/juce_events.h>

#include <cstddef>
#include <cstdint>

// libFuzzer's entry points, defined by each target.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// Call from LLVMFuzzerInitialize, before any instance is made.
void prepareFuzzEnvironment();

// Lets this thread's stack grow no further than a secondary thread's on
// macOS (512 KiB), where a DAW runs the control thread: input that makes a
// parser recurse deeply then crashes the target, as it would crash the DAW.
// Only the main thread is affected, and only while its stack is still small.
void limitStackToSecondaryThreadSize();

// The configuration directory the environment points at.
juce::File fuzzConfigDirectory();
