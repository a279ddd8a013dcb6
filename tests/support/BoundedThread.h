// Runs a piece of work on a thread of its own, with a chosen stack size, and
// waits for it no longer than a deadline: for work that might overflow a
// small stack, block in a system call, or run away.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

// The stack of a secondary thread on macOS, where DAWs run plug-in threads.
inline constexpr std::size_t smallThreadStackBytes = 512 * 1024;

// True when work finished within the limit. Otherwise the thread is left
// running, detached, and false is returned: the caller fails its test and
// the process ends with the thread still stuck.
bool finishesOnThread(std::function<void()> work,
                      std::chrono::milliseconds limit,
                      std::size_t stackBytes = smallThreadStackBytes);
