// The channel name's two live writers: the user's edit and the host's track name.
#include "core/KelvoraProcessor.h"

#include <gtest/gtest.h>

namespace
{
// Exercises the two writers of the processor's channel label, setChannelLabel and
// updateTrackProperties, and checks what each one leaves behind. The user's text is expected to be
// trimmed and cut, the host's name to be stored as reported, and both land in the same label, so
// the order of calls decides the result. Each test builds its own processor, so no label carries
// over from one test to the next.
juce::String labelOf(KelvoraProcessor& processor)
{
    // The returned copy is made before the lock is released, so callers never compare a string
    // that another thread is writing.
    const juce::ScopedLock lock(processor.labelLock);
    return processor.channelLabel;
}

// An absent name (nullopt) and an empty one are different reports: the first leaves the label
// alone, the second turns it into "Channel".
juce::AudioProcessor::TrackProperties trackNamed(std::optional<juce::String> name)
{
    juce::AudioProcessor::TrackProperties properties;
    properties.name = std::move(name);
    properties.colour = juce::Colours::red;
    return properties;
}

const juce::String eightyCharacters = juce::String::repeatedString("abcdefghij", 8);
// Two-byte characters: 63 characters are 126 bytes, the byte limit is the sender's.
const juce::String accented = juce::String::repeatedString(juce::CharPointer_UTF8("\xc3\xa9"), 70);
} // namespace

TEST(ChannelLabel, StartsAsChannel)
{
    const auto processor = std::make_unique<KelvoraProcessor>();
    EXPECT_EQ(labelOf(*processor), "Channel");
}

TEST(ChannelLabel, UserEditIsTrimmedCutTo63CharactersAndNeverEmpty)
{
    const auto processor = std::make_unique<KelvoraProcessor>();

    struct Case
    {
        juce::String typed;
        juce::String stored;
    };
    // Trimming comes before cutting. The padded 80 letters show it: cut first, they would keep two
    // spaces and 61 letters, and end as 61 characters instead of 63.
    const Case cases[] = {
        { "  Vocals  ", "Vocals" },
        { "\t Bass\n", "Bass" },
        { "   ", "Channel" },
        { "", "Channel" },
        { eightyCharacters, eightyCharacters.substring(0, 63) },
        { "  " + eightyCharacters + "  ", eightyCharacters.substring(0, 63) },
        { eightyCharacters.substring(0, 63), eightyCharacters.substring(0, 63) },
        { accented, accented.substring(0, 63) },
    };

    for (const auto& c : cases)
    {
        // Resets the label, so an edit that was ignored shows up as "previous" instead of passing
        // on the result of the case before, as "" after "   " otherwise could.
        processor->setChannelLabel("previous");
        processor->setChannelLabel(c.typed);
        EXPECT_EQ(labelOf(*processor), c.stored) << c.typed;
    }
    EXPECT_EQ(labelOf(*processor).length(), 63);
}

TEST(ChannelLabel, HostTrackNameIsTakenUnchanged)
{
    const auto processor = std::make_unique<KelvoraProcessor>();
    const auto hundred = juce::String::repeatedString("0123456789", 10);

    struct Case
    {
        std::optional<juce::String> reported;
        juce::String stored;
    };
    // juce::String() is a name that is present but empty. It is the one case here that gets
    // replaced; spaces and a length of 100 pass through.
    const Case cases[] = {
        { juce::String("  Lead Vox  "), "  Lead Vox  " },
        { hundred, hundred },
        { juce::String(), "Channel" },
    };

    for (const auto& c : cases)
    {
        processor->updateTrackProperties(trackNamed(c.reported));
        EXPECT_EQ(labelOf(*processor), c.stored);
    }

    // The loop ends with the label at "Channel", so another text is needed to tell a label left
    // alone from one reset to its default.
    processor->setChannelLabel("Typed");
    processor->updateTrackProperties(trackNamed(std::nullopt));
    EXPECT_EQ(labelOf(*processor), "Typed");
}

// Both orders are tried, since a fixed priority for either writer would still pass one of them.
TEST(ChannelLabel, TheLastWriterWins)
{
    const auto processor = std::make_unique<KelvoraProcessor>();

    processor->setChannelLabel("Typed");
    processor->updateTrackProperties(trackNamed(juce::String("Track 7")));
    EXPECT_EQ(labelOf(*processor), "Track 7");

    processor->setChannelLabel("Typed again");
    EXPECT_EQ(labelOf(*processor), "Typed again");
}
