// Waiting on the test's own thread while JUCE's message loop keeps running,
// so that whatever a plug-in or host posts to it is delivered meanwhile.
#pragma once

#include <functional>

// Runs the message loop until the condition holds or the limit passes;
// returns the condition's last result.
bool pumpUntil(const std::function<bool()>& condition, int limitMs = 10000);

// Runs the message loop for a while, so timers fire and posted messages run.
void pumpFor(int milliseconds);
