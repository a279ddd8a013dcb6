// The Bridge autostart: a posix_spawn with the file actions that give the
// child its three standard descriptors and nothing else of the host's, and
// the reaping of the children it started.
#include "bridge/BridgeAutostart.h"

#include "bridge/Locations.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

extern char** environ;

namespace controlApi
{
namespace
{
#if defined(__APPLE__) || (defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34)))
constexpr bool systemClosesDescriptors = true;
#else
constexpr bool systemClosesDescriptors = false;
#endif

bool closeAllFromThree([[maybe_unused]] posix_spawn_file_actions_t& actions,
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

// One close action for every descriptor above 2 that the process has open
// now (the listing's own included, which is closed again before the spawn).
// Unlike marking them close-on-exec, this leaves the host's descriptors as
// they are. A descriptor that another thread closes before the spawn is
// harmless (closing it in the child fails quietly); one that another thread
// opens after the listing without close-on-exec would reach the child.
bool closeEachOpenDescriptor(posix_spawn_file_actions_t& actions)
{
#if defined(__linux__)
    auto* listing = ::opendir("/proc/self/fd");
    if (listing == nullptr)
        return false;

    auto closed = true;
    while (const auto* entry = ::readdir(listing))
    {
        char* end = nullptr;
        const auto descriptor = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || descriptor < 3)
            continue;

        closed = closed && posix_spawn_file_actions_addclose(&actions, static_cast<int>(descriptor)) == 0;
    }

    ::closedir(listing);
    return closed;
#else
    // Without a reliable list of open descriptors nothing is started.
    juce::ignoreUnused(actions);
    return false;
#endif
}

// Descriptors above 2 (the DAW's audio devices, project files and sockets,
// this plug-in's UDP socket) must not live on in a long-lived child.
bool closeInheritedDescriptors(detail::DescriptorClosing closing,
                               posix_spawn_file_actions_t& actions,
                               posix_spawnattr_t& attributes)
{
    if (closing == detail::DescriptorClosing::systemWide)
        return closeAllFromThree(actions, attributes);

    return closeEachOpenDescriptor(actions);
}

// The Bridges this process started and has not yet reaped, across instances.
struct StartedBridges
{
    std::mutex mutex;
    std::vector<pid_t> children;
};

StartedBridges& startedBridges()
{
    static StartedBridges started;
    return started;
}
} // namespace

void reapExitedBridges()
{
    auto& started = startedBridges();
    const std::scoped_lock lock(started.mutex);

    std::erase_if(started.children,
                  [](pid_t child)
                  {
                      int status = 0;
                      auto result = ::waitpid(child, &status, WNOHANG);
                      while (result < 0 && errno == EINTR)
                          result = ::waitpid(child, &status, WNOHANG);

                      // Reaped now, or no longer this process's child to reap
                      // (ECHILD: the host reaps its children itself).
                      return result == child || result < 0;
                  });
}

bool startBridge()
{
    return detail::startBridge(detail::platformDescriptorClosing());
}

namespace detail
{
DescriptorClosing platformDescriptorClosing()
{
    return systemClosesDescriptors ? DescriptorClosing::systemWide : DescriptorClosing::oneByOne;
}

bool startBridge(DescriptorClosing closing)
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
                          && closeInheritedDescriptors(closing, actions, attributes);

    pid_t child = 0;
    const auto result = prepared ? posix_spawn(&child, programPath.toRawUTF8(), &actions, &attributes, arguments, environ) : -1;

    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);

    if (result != 0)
        return false;

    // Never signalled or watched; only reaped, without waiting, once it has
    // exited.
    auto& started = startedBridges();
    const std::scoped_lock lock(started.mutex);
    started.children.push_back(child);
    return true;
}
} // namespace detail
} // namespace controlApi
