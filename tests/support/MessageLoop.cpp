/*
 * Polls a condition while dispatching JUCE messages on the calling thread, which has to be the
 * message thread.
 */
#include "support/MessageLoop.h"

#include <juce_events/juce_events.h>

// JUCE's own step of its message loop.
namespace juce::detail
{
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce::detail

bool pumpUntil(const std::function<bool()>& condition, int limitMs)
{
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32>(limitMs);
    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return condition();
        // Sleeps only when no message was pending, so a backlog is worked off without pauses.
        if (! juce::detail::dispatchNextMessageOnSystemQueue(true))
            juce::Thread::sleep(2);
    }
    return true;
}

void pumpFor(int milliseconds)
{
    pumpUntil([] { return false; }, milliseconds);
}
