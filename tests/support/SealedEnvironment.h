// The environment every test process runs in, sealed off from the machine:
// configuration and runtime directories (and the XDG ones they default to)
// in a scratch area of its own, an audio port that only this process hears,
// a control port that refuses every connection, and no Bridge autostart. A
// plug-in loaded into the process reads the same environment. A test that
// needs a Bridge, a fake Bridge or the autostart opts in with a
// ScopedEnvironment of its own.
#pragma once

#include "support/Environment.h"
#include "support/UdpReceiver.h"

#include <juce_core/juce_core.h>

class SealedEnvironment final
{
public:
    SealedEnvironment();
    ~SealedEnvironment();

    SealedEnvironment(const SealedEnvironment&) = delete;
    SealedEnvironment& operator=(const SealedEnvironment&) = delete;

    // The sealed environment this process runs in; ends the process if there
    // is none, since nothing may run unsealed.
    static SealedEnvironment& current();

    // A new, empty directory in the scratch area, removed with the area.
    juce::File freshDirectory(const juce::String& purpose) const;

    const juce::File& scratchArea() const { return root; }

    // Receives whatever is sent to the sealed audio port.
    UdpReceiver& audioPortSink() { return audioSink; }

    int controlPort() const { return refusingPort; }

private:
    juce::File root;
    UdpReceiver audioSink;
    int refusingSocket = -1;
    int refusingPort = 0;
    ScopedEnvironment environment;
};
