#include "FuzzEnvironment.h"

#include <sys/resource.h>

#include <cstdlib>

namespace
{
// Made once and never destroyed by the runtime: shutDownAtExit() ends them.
juce::ScopedJuceInitialiser_GUI* juceInitialiser = nullptr;
juce::File* configDirectory = nullptr;
std::function<void()>* targetEnd = nullptr;

void endEverything()
{
    if (targetEnd != nullptr && *targetEnd)
        (*targetEnd)();

    delete juceInitialiser;
    juceInitialiser = nullptr;

    if (configDirectory != nullptr)
        configDirectory->deleteRecursively();
}
} // namespace

juce::File fuzzConfigDirectory()
{
    return configDirectory != nullptr ? *configDirectory : juce::File();
}

void prepareFuzzEnvironment()
{
    juceInitialiser = new juce::ScopedJuceInitialiser_GUI();

    configDirectory = new juce::File(juce::File::createTempFile("kelvora-fuzz"));
    if (! configDirectory->createDirectory())
        std::abort();
    ::setenv("KELVORA_CONFIG_DIR", configDirectory->getFullPathName().toRawUTF8(), 1);
    ::setenv("KELVORA_DISABLE_AUTOSTART", "1", 1);
    // A port text that names no port: should a pass find a token, it still
    // asks nobody.
    ::setenv("KELVORA_CONTROL_PORT", "none", 1);
}

void shutDownAtExit(std::function<void()> endTarget)
{
    targetEnd = new std::function<void()>(std::move(endTarget));
    if (std::atexit(endEverything) != 0)
        std::abort();
}

void limitStackToSecondaryThreadSize()
{
    rlimit limit {};
    ::getrlimit(RLIMIT_STACK, &limit);
    limit.rlim_cur = 512 * 1024;
    if (::setrlimit(RLIMIT_STACK, &limit) != 0)
        std::abort();
}
