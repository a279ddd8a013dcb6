// Every suite runs sealed off from the machine, with JUCE initialised and the
// main thread as its message thread.
#include "support/SealedEnvironment.h"

#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    const SealedEnvironment sealed;
    const juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
