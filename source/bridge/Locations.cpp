/*
 * Resolves the Bridge's folders and control URL from environment variables. A KELVORA_ folder
 * variable that holds text wins outright; otherwise the platform default applies, which outside
 * macOS goes through xdgDirectory() and so still depends on the environment. controlUrl() has no
 * such fallback chain: it joins a checked port to the caller's path.
 */
#include "bridge/Locations.h"

namespace controlApi
{
namespace
{
[[maybe_unused]] juce::File home()
{
    return juce::File::getSpecialLocation(juce::File::userHomeDirectory);
}

// The XDG rule: a variable that is unset, empty or relative is ignored.
[[maybe_unused]] juce::File xdgDirectory(const char* variable, const char* fallbackInHome)
{
    const auto value = juce::SystemStats::getEnvironmentVariable(variable, {});
    // XDG_DATA_HOME=/data leads to /data/Kelvora/runtime, but a bare data is relative and leads to
    // ~/.local/share/Kelvora/runtime.
    if (juce::File::isAbsolutePath(value))
        return juce::File(value);

    return home().getChildFile(fallbackInHome);
}
} // namespace

juce::File configDirectory()
{
    const auto configured = juce::SystemStats::getEnvironmentVariable("KELVORA_CONFIG_DIR", {});
    if (configured.isNotEmpty())
        return juce::File(configured);

    return defaultConfigDirectory();
}

juce::File runtimeDirectory()
{
    const auto configured = juce::SystemStats::getEnvironmentVariable("KELVORA_RUNTIME_DIR", {});
    return configured.isNotEmpty() ? juce::File(configured) : defaultRuntimeDirectory();
}

juce::String controlUrl(const juce::String& path)
{
    const auto port = juce::SystemStats::getEnvironmentVariable("KELVORA_CONTROL_PORT", "49161");
    // containsOnly() holds for the empty text too, so a variable set to nothing passes here.
    if (! port.containsOnly("0123456789"))
        return {};

    return "http://127.0.0.1:" + port + path;
}

juce::File defaultConfigDirectory()
{
#if JUCE_MAC
    return home().getChildFile("Library/Application Support/Kelvora");
#else
    return xdgDirectory("XDG_CONFIG_HOME", ".config").getChildFile("Kelvora");
#endif
}

juce::File defaultRuntimeDirectory()
{
#if JUCE_MAC
    return juce::File("/Library/Application Support/Kelvora/runtime");
#else
    return xdgDirectory("XDG_DATA_HOME", ".local/share").getChildFile("Kelvora/runtime");
#endif
}
} // namespace controlApi
