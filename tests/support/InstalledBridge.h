// The project's own Bridge, installed for one test, and the listen page that
// hears it. Shared by the end-to-end tests of the hosted bundle and of the
// processor itself; needs only JUCE and GoogleTest, so the host harness can
// link it.
#pragma once

#include "support/Environment.h"
#include "support/MessageLoop.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

// What the end-to-end tests need and this machine lacks (Chromium, the
// Bridge's development packages), or empty when nothing is missing.
juce::String endToEndPrerequisitesMissing();

// With "KELVORA_E2E_REQUIRED" = "1" a missing prerequisite fails the test
// instead of skipping it, so that a full test run cannot pass without it.
bool endToEndRequired();

// Opens an end-to-end test: skips it, or fails it when required, if this
// machine lacks what it needs.
#define KELVORA_END_TO_END_PREREQUISITES()                               \
    if (const auto missing = endToEndPrerequisitesMissing(); missing.isNotEmpty()) \
    {                                                                    \
        if (endToEndRequired())                                          \
            FAIL() << "missing " << missing;                             \
        GTEST_SKIP() << "needs " << missing;                             \
    }

// A private runtime and configuration directory with free ports, set in the
// environment for the object's life, so the plug-in's autostart launches the
// Bridge installed here. On Linux they are named only through the XDG base
// directories, so the default locations are what is exercised. Destruction stops that Bridge and removes both.
class InstalledBridge final
{
public:
    InstalledBridge();
    ~InstalledBridge();

    InstalledBridge(const InstalledBridge&) = delete;
    InstalledBridge& operator=(const InstalledBridge&) = delete;

    // Runs the project's install command into the runtime directory; empty
    // on success, else what the command printed.
    juce::String install() const;

    const juce::File& runtimeDirectory() const { return runtime; }
    const juce::File& configDirectory() const { return config; }

    juce::String log() const { return config.getChildFile("bridge.log").loadFileAsString(); }

    // The autostarted Bridge's process id, from its log; 0 before it ran.
    int processId() const;

private:
    juce::File base, runtime, config;
    ScopedEnvironment environment;
};

// Headless Chromium on the Bridge's listen page, driven by the project's
// checker script. It prints one JSON line per step ("ready", "tone",
// "removed", or "error"); awaitStep waits for them with the message loop
// running.
class ListenChecker final
{
public:
    explicit ListenChecker(const InstalledBridge& bridge);
    ~ListenChecker();

    bool started() const { return running; }

    // The next line of this step or of an error; void when the checker ended
    // or the limit passed first.
    juce::var awaitStep(const juce::String& step, int limitMs);

    void waitForExit(int limitMs) { process.waitForProcessToFinish(limitMs); }

private:
    class LineReader;

    juce::ChildProcess process;
    bool running = false;
    std::unique_ptr<LineReader> reader;
};

// Feeds an instance stereo blocks in real time on a thread of its own, as a
// DAW's audio thread would: silence until the tone is asked for, then a sine.
class RealTimePlayer final : private juce::Thread
{
public:
    static constexpr double sampleRate = 48000.0;
    static constexpr int blockSize = 480;
    static constexpr double toneHz = 1000.0;
    static constexpr float toneAmplitude = 0.5f; // peaks at -6.02 dBFS

    explicit RealTimePlayer(juce::AudioProcessor& instanceToPlay);
    ~RealTimePlayer() override;

    void startTone() { toneWanted = true; }

    // Wall-clock time (ms) at which the first block of tone entered the instance.
    juce::int64 toneStartMs() const { return toneStart.load(); }

private:
    void run() override;

    juce::AudioProcessor& instance;
    std::atomic<bool> toneWanted { false };
    std::atomic<juce::int64> toneStart { 0 };
};
