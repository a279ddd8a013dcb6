#include "FuzzEnvironment.h"

#include <sys/resource.h>

#include <cstdlib>

juce::File fuzzConfigDirectory()
{
    static const juce::TemporaryFile directory;
    return directory.getFile();
}

void prepareFuzzEnvironment()
{
    static const juce::ScopedJuceInitialiser_GUI juce;

    const auto directory = fuzzConfigDirectory();
    directory.createDirectory();
    ::setenv("KELVORA_CONFIG_DIR", directory.getFullPathName().toRawUTF8(), 1);
    ::setenv("KELVORA_DISABLE_AUTOSTART", "1", 1);
    // A port text that names no port: should a pass find a token, it still
    // asks nobody.
    ::setenv("KELVORA_CONTROL_PORT", "none", 1);
}

void limitStackToSecondaryThreadSize()
{
    rlimit limit {};
    ::getrlimit(RLIMIT_STACK, &limit);
    limit.rlim_cur = 512 * 1024;
    if (::setrlimit(RLIMIT_STACK, &limit) != 0)
        std::abort();
}
