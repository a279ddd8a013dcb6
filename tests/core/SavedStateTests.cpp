// Saving and restoring parameters and channel name through the host's state block.
#include "core/KelvoraProcessor.h"
#include "support/BoundedThread.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
struct Snapshot
{
    float send, latency, faderMaster;
    juce::String label;

    bool operator==(const Snapshot&) const = default;
};

Snapshot snapshotOf(KelvoraProcessor& processor)
{
    const juce::ScopedLock lock(processor.labelLock);
    return { processor.parameters.getRawParameterValue("send")->load(),
             processor.parameters.getRawParameterValue("latency")->load(),
             processor.parameters.getRawParameterValue("faderMaster")->load(),
             processor.channelLabel };
}

void setRaw(KelvoraProcessor& processor, const char* id, float value)
{
    auto* param = processor.parameters.getParameter(id);
    param->setValueNotifyingHost(param->convertTo0to1(value));
}

juce::MemoryBlock stateOf(KelvoraProcessor& processor)
{
    juce::MemoryBlock block;
    processor.getStateInformation(block);
    return block;
}

void restore(KelvoraProcessor& processor, const juce::MemoryBlock& block)
{
    processor.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
}

juce::MemoryBlock blockFromXml(const juce::String& xmlText)
{
    juce::MemoryBlock block;
    const auto xml = juce::parseXML(xmlText);
    EXPECT_NE(xml, nullptr);
    juce::AudioProcessor::copyXmlToBinary(*xml, block);
    return block;
}

// A state block in the framework's layout around any bytes, which
// blockFromXml cannot make since it writes only well-formed XML.
juce::MemoryBlock blockFromRawText(const std::string& text)
{
    juce::MemoryBlock block;
    block.append("VC2!", 4);
    const auto length = juce::ByteOrder::swapIfBigEndian(static_cast<juce::uint32>(text.size()));
    block.append(&length, 4);
    block.append(text.data(), text.size());
    block.append("", 1);
    return block;
}

// A processor whose state differs from the defaults in every field.
std::unique_ptr<KelvoraProcessor> changedProcessor()
{
    auto processor = std::make_unique<KelvoraProcessor>();
    setRaw(*processor, "send", 1.0f);
    setRaw(*processor, "latency", 250.0f);
    setRaw(*processor, "faderMaster", 1.0f);
    processor->setChannelLabel("Guitars");
    return processor;
}
} // namespace

TEST(SavedState, DefaultsSurviveARoundTrip)
{
    const auto saved = stateOf(*std::make_unique<KelvoraProcessor>());
    const auto restored = changedProcessor();
    restore(*restored, saved);
    EXPECT_EQ(snapshotOf(*restored), (Snapshot { 0.0f, 60.0f, 0.0f, "Channel" }));
}

TEST(SavedState, WritesTheDocumentedXml)
{
    const auto processor = changedProcessor();
    const auto block = stateOf(*processor);
    const auto xml = juce::AudioProcessor::getXmlFromBinary(block.getData(), static_cast<int>(block.getSize()));
    ASSERT_NE(xml, nullptr);

    EXPECT_EQ(xml->getTagName(), "Kelvora");
    EXPECT_EQ(xml->getStringAttribute("channel"), "Guitars");

    std::map<juce::String, juce::String> values;
    for (const auto* param : xml->getChildWithTagNameIterator("PARAM"))
        values[param->getStringAttribute("id")] = param->getStringAttribute("value");
    EXPECT_EQ(values, (std::map<juce::String, juce::String> { { "send", "1.0" }, { "latency", "250.0" }, { "faderMaster", "1.0" } }));

    // Saving leaves the live tree without the name.
    EXPECT_FALSE(processor->parameters.state.hasProperty("channel"));
}

TEST(SavedState, ChangedStateSurvivesARoundTripIntoANewInstance)
{
    const auto saved = stateOf(*changedProcessor());
    const auto restored = std::make_unique<KelvoraProcessor>();
    restore(*restored, saved);
    EXPECT_EQ(snapshotOf(*restored), (Snapshot { 1.0f, 250.0f, 1.0f, "Guitars" }));

    // The name that a restore brings is saved again as it is.
    EXPECT_EQ(stateOf(*restored), saved);
}

TEST(SavedState, ForeignOrBrokenDataChangesNothing)
{
    const auto processor = changedProcessor();
    const auto before = snapshotOf(*processor);

    juce::Random random(7);
    juce::MemoryBlock noise(512);
    random.fillBitsRandomly(noise.getData(), noise.getSize());

    const juce::MemoryBlock blocks[] = {
        noise,
        juce::MemoryBlock(),
        blockFromXml(R"(<Other channel="x"><PARAM id="send" value="0.0"/><PARAM id="latency" value="10.0"/></Other>)"),
        blockFromXml(R"(<kelvora channel="x"><PARAM id="latency" value="10.0"/></kelvora>)"),
    };

    for (const auto& block : blocks)
    {
        restore(*processor, block);
        EXPECT_EQ(snapshotOf(*processor), before);
    }

    processor->setStateInformation(nullptr, 0);
    EXPECT_EQ(snapshotOf(*processor), before);
}

TEST(SavedState, RestoredChannelNameIsTakenUnchanged)
{
    const auto hundred = juce::String::repeatedString("x", 100);
    struct Case
    {
        juce::String xml;
        juce::String label;
    };
    const Case cases[] = {
        { R"(<Kelvora><PARAM id="latency" value="120.0"/></Kelvora>)", "Channel" },
        { R"(<Kelvora channel=""><PARAM id="latency" value="120.0"/></Kelvora>)", "" },
        { R"(<Kelvora channel="  Keys  "><PARAM id="latency" value="120.0"/></Kelvora>)", "  Keys  " },
        { "<Kelvora channel=\"" + hundred + "\"><PARAM id=\"latency\" value=\"120.0\"/></Kelvora>", hundred },
    };

    for (const auto& c : cases)
    {
        const auto processor = changedProcessor();
        restore(*processor, blockFromXml(c.xml));
        EXPECT_EQ(snapshotOf(*processor).label, c.label) << c.xml;
        EXPECT_EQ(snapshotOf(*processor).latency, 120.0f);
    }
}

TEST(SavedState, AParameterMissingFromTheTreeKeepsItsValue)
{
    const auto processor = changedProcessor();
    restore(*processor, blockFromXml(R"(<Kelvora channel="Bass"><PARAM id="send" value="0.0"/><PARAM id="latency" value="500.0"/></Kelvora>)"));
    EXPECT_EQ(snapshotOf(*processor), (Snapshot { 0.0f, 500.0f, 1.0f, "Bass" }));
}

// A value that is no finite number (a damaged or hand-edited project) must
// not reach the parameters: it counts as missing, and the saved state that
// follows holds finite numbers only.
TEST(SavedState, AValueThatIsNoFiniteNumberKeepsTheParameter)
{
    for (const auto* text : { "nan", "-nan", "inf", "-inf", "1e999" })
    {
        SCOPED_TRACE(text);
        const auto processor = changedProcessor();
        restore(*processor, blockFromXml(juce::String(R"(<Kelvora channel="Bass"><PARAM id="send" value="0.0"/><PARAM id="latency" value=")") + text + R"("/></Kelvora>)"));
        EXPECT_EQ(snapshotOf(*processor), (Snapshot { 0.0f, 250.0f, 1.0f, "Bass" }));

        const auto saved = juce::AudioProcessor::getXmlFromBinary(stateOf(*processor).getData(), static_cast<int>(stateOf(*processor).getSize()));
        ASSERT_NE(saved, nullptr);
        for (const auto* param : saved->getChildWithTagNameIterator("PARAM"))
            EXPECT_TRUE(std::isfinite(param->getDoubleAttribute("value"))) << param->toString();
    }
}

// A damaged project: the framework's XML parser, given malformed UTF-8,
// read past the end of its text (AddressSanitizer shows it). Such a block
// is refused whole.
TEST(SavedState, MalformedUtf8ChangesNothing)
{
    const auto processor = changedProcessor();
    const auto before = snapshotOf(*processor);

    const auto text = std::string(R"(<Kelvora><PARAM id="l)") + std::string(108, '\xff') + R"(atency" value="2500.0"/></Kel>arvo)";
    const auto block = blockFromRawText(text);

    restore(*processor, block);
    EXPECT_EQ(snapshotOf(*processor), before);
}

// Text the framework's XML parser loops on for ever (a tag followed by a
// stray character and a processing instruction): refused before it gets
// there. A state written with line breaks and a declaration is still read.
TEST(SavedState, MalformedXmlChangesNothingAndCannotHang)
{
    const auto processor = changedProcessor();
    const auto before = snapshotOf(*processor);

    const std::string looping = R"(<Kelvora channel="Estudio A"><PARer+s<??>5Kelvo'ra channel="x"/>lAM(id="send" value="1.0"/ id="latency" value="260.0"/></Kelvora>)";
    const auto block = blockFromRawText(looping);

    auto* target = processor.get();
    ASSERT_TRUE(finishesOnThread([target, block] { restore(*target, block); }, std::chrono::seconds(10)));
    EXPECT_EQ(snapshotOf(*processor), before);

    restore(*processor, blockFromXml("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Kelvora channel=\"Keys &amp; Pads\">\n  <PARAM id=\"latency\" value=\"120.0\"/>\n</Kelvora>\n"));
    EXPECT_EQ(snapshotOf(*processor), (Snapshot { before.send, 120.0f, before.faderMaster, "Keys & Pads" }));
}
