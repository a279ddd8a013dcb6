// Waiting on a condition with a deadline, on a thread that has nothing else
// to do meanwhile (a message thread uses pumpUntil instead).
#pragma once

#include <chrono>
#include <functional>
#include <thread>

// Polls until the condition holds or the limit passes; returns the last result.
inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (! condition())
    {
        if (std::chrono::steady_clock::now() > end)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
