// Shared pieces of the Bridge control suites: a private configuration
// directory, the environment that points an instance at a fake Bridge, and
// waiting for the once-a-second loop.
#pragma once

#include "FakeBridge.h"
#include "core/KelvoraProcessor.h"
#include "support/Environment.h"
#include "support/Wait.h"

#include <juce_core/juce_core.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// A fresh directory in the sealed scratch area, removed at the end.
class TemporaryDirectory final
{
public:
    TemporaryDirectory();
    ~TemporaryDirectory();

    const juce::File& get() const { return directory; }

private:
    juce::File directory;
};

// One instance's world: its own configuration directory and runtime
// directory, the control port of `bridge`; autostart stays off, as sealed,
// unless asked for.
class BridgeWorld final
{
public:
    explicit BridgeWorld(FakeBridge& bridge);

    // Writes "local-admin.json" with this token, a pid and a nonce, as the
    // Bridge does, and has the fake Bridge prove it holds them.
    void writeToken(const juce::String& token) const;
    void writeTokenFile(const juce::String& content) const;

    juce::File configDirectory() const { return config.get(); }
    juce::File runtimeDirectory() const { return runtime.get(); }

    ScopedEnvironment environment;

private:
    FakeBridge& bridge;
    TemporaryDirectory config, runtime;
};

// Texts, each well within the size bounds of a reply or a token file, that
// once crashed the reading: JSON whose nesting a scan that knows only
// double-quoted strings would miss (the framework's parser also takes single
// quotes; it recurses once per level, and tens of thousands of levels
// overflow a thread's stack), malformed UTF-8, and integers too long for
// the parser's 64-bit arithmetic.
struct HostileJson
{
    const char* name;
    std::string text;
};
std::vector<HostileJson> hiddenNestingTexts();


// The instance's id as the control API's paths carry it, spelled out here
// byte by byte rather than through the code under test.
std::string pluginIdOf(const KelvoraProcessor& processor);

// Sets a parameter from code, the way a host's automation would.
void setParameter(KelvoraProcessor& processor, const char* id, float normalisedValue);

// The connection state's status, for readable failures.
inline juce::String statusOf(const KelvoraProcessor& processor) { return processor.connection().status; }
