// The Bridge autostart: a posix_spawn with the file actions that give the
// child its three standard descriptors and nothing else of the host's.
#include "bridge/BridgeAutostart.h"

#include "bridge/ControlRequests.h"
#include "bridge/Locations.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>

extern char** environ;

namespace controlApi
{
namespace
{
juce::File runtimeDirectory()
{
    const auto configured = juce::SystemStats::getEnvironmentVariable("KELVORA_RUNTIME_DIR", {});
    return configured.isNotEmpty() ? juce::File(configured) : defaultRuntimeDirectory();
}

// Descriptors above 2 (the DAW's audio devices, project files and sockets,
// this plug-in's UDP socket) must not live on in a long-lived child.
bool closeInheritedDescriptors([[maybe_unused]] posix_spawn_file_actions_t& actions,
                               [[maybe_unused]] posix_spawnattr_t& attributes)
{
#if defined(__APPLE__)
    return posix_spawnattr_setflags(&attributes, POSIX_SPAWN_CLOEXEC_DEFAULT) == 0;
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    return posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
#else
    return false;
#endif
}
} // namespace

bool startBridge()
{
    if (juce::SystemStats::getEnvironmentVariable("KELVORA_DISABLE_AUTOSTART", {}) == "1")
        return false;

    const auto runtime = runtimeDirectory();
    const auto program = runtime.getChildFile("node");
    const auto script = runtime.getChildFile("bridge/launcher.mjs");
    if (! program.existsAsFile() || ! script.existsAsFile())
        return false;

    const juce::String programPath = program.getFullPathName();
    const juce::String scriptPath = script.getFullPathName();
    const juce::String headless = "--headless";
    char* const arguments[] = { const_cast<char*>(programPath.toRawUTF8()),
                                const_cast<char*>(scriptPath.toRawUTF8()),
                                const_cast<char*>(headless.toRawUTF8()),
                                nullptr };

    const auto config = configDirectory();
    [[maybe_unused]] const auto created = config.createDirectory();
    const juce::String logPath = config.getChildFile("bridge.log").getFullPathName();

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return false;

    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0)
    {
        posix_spawn_file_actions_destroy(&actions);
        return false;
    }

    const auto prepared = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0
                          && posix_spawn_file_actions_addopen(&actions, 1, logPath.toRawUTF8(), O_WRONLY | O_CREAT | O_APPEND, 0600) == 0
                          && posix_spawn_file_actions_adddup2(&actions, 1, 2) == 0
                          && closeInheritedDescriptors(actions, attributes);

    pid_t child = 0;
    const auto result = prepared ? posix_spawn(&child, programPath.toRawUTF8(), &actions, &attributes, arguments, environ) : -1;

    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);

    // The child is never waited for, signalled or watched.
    return result == 0;
}
} // namespace controlApi
