// Where the configuration directory and the Bridge runtime are looked for
// when no KELVORA_ variable names them.
#include "bridge/Locations.h"
#include "support/Environment.h"

#include <gtest/gtest.h>

namespace
{
// Sets environment variables, then compares the configuration and runtime directories the bridge
// code returns with the expected ones. Outside the Mac a table of cases drives one test through
// both XDG variables, while the Mac test expects fixed folders. The last test is built on either
// platform and covers the variable that replaces the configuration directory.
struct LocationCase
{
    const char* name;
    std::optional<std::string> configHome;
    std::optional<std::string> dataHome;
    const char* expectedConfig; // relative to HOME when it does not start with '/'
    const char* expectedRuntime;
};

juce::File expected(const juce::File& home, const char* path)
{
    // ".config/Kelvora" lands under home, while "/srv/conf/Kelvora" is used as it is.
    return juce::File::isAbsolutePath(path) ? juce::File(path) : home.getChildFile(path);
}
} // namespace

#if JUCE_MAC
TEST(Locations, MacKeepsTheApplicationSupportFolders)
{
    ScopedEnvironment environment;
    // A value left in the developer's own environment would replace the default under test.
    environment.unset("KELVORA_CONFIG_DIR");
    const auto home = juce::File::getSpecialLocation(juce::File::userHomeDirectory);
    EXPECT_EQ(controlApi::configDirectory(), home.getChildFile("Library/Application Support/Kelvora"));
    EXPECT_EQ(controlApi::defaultRuntimeDirectory(), juce::File("/Library/Application Support/Kelvora/runtime"));
}
#else
TEST(Locations, FollowTheXdgBaseDirectories)
{
    // Only supplies an unused path to serve as HOME; the test compares names and needs no folder
    // there.
    const juce::TemporaryFile scratch;
    const auto home = scratch.getFile();

    const LocationCase cases[] = {
        { "both unset", std::nullopt, std::nullopt, ".config/Kelvora", ".local/share/Kelvora/runtime" },
        { "both empty", "", "", ".config/Kelvora", ".local/share/Kelvora/runtime" },
        { "both set", "/srv/conf", "/srv/data", "/srv/conf/Kelvora", "/srv/data/Kelvora/runtime" },
        // The XDG rule: relative values are ignored rather than taken from the DAW's working directory.
        { "relative", "conf", "data", ".config/Kelvora", ".local/share/Kelvora/runtime" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ScopedEnvironment environment;
        environment.set("HOME", home.getFullPathName().toStdString());
        environment.unset("KELVORA_CONFIG_DIR");
        for (const auto& [variable, value] : { std::pair { "XDG_CONFIG_HOME", c.configHome }, std::pair { "XDG_DATA_HOME", c.dataHome } })
        {
            // Tests the optional, not its text: std::nullopt removes the variable, while a string
            // is set even when it is empty.
            if (value)
                environment.set(variable, *value);
            else
                environment.unset(variable);
        }

        EXPECT_EQ(controlApi::configDirectory(), expected(home, c.expectedConfig));
        EXPECT_EQ(controlApi::defaultRuntimeDirectory(), expected(home, c.expectedRuntime));
    }
}
#endif

TEST(Locations, TheVariableOverridesTheDefault)
{
    ScopedEnvironment environment;
    environment.set("KELVORA_CONFIG_DIR", "");
    EXPECT_EQ(controlApi::configDirectory(), controlApi::defaultConfigDirectory());

    environment.set("KELVORA_CONFIG_DIR", "/tmp/kelvora elsewhere");
    // The value is the whole directory: no "Kelvora" is appended, unlike with the XDG variables,
    // and the blank in it survives.
    EXPECT_EQ(controlApi::configDirectory().getFullPathName(), "/tmp/kelvora elsewhere");
}
