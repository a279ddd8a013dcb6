// A hosted Kelvora instance: parameters, programs, layouts, pass-through and
// saved state, all through the VST3 interfaces a DAW uses.
#include "host/HostFixture.h"
#include "support/AudioBuffers.h"

#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivstunits.h>

namespace
{
using Set = juce::AudioChannelSet;

// The same seed gives the same samples, scaled from [0, 1) to [-1, 1). The buffer needs at least
// one channel and three samples, because the first three of channel 0 are overwritten below.
juce::AudioBuffer<float> noise(int channels, int samples, juce::int64 seed)
{
    juce::AudioBuffer<float> buffer(channels, samples);
    juce::Random random(seed);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < samples; ++i)
            buffer.setSample(c, i, random.nextFloat() * 2.0f - 1.0f);
    // Values a gain stage or a float round trip would disturb.
    buffer.setSample(0, 0, 1.0e-38f);
    // Negative zero compares equal to 0.0f, so only a comparison of the bits notices a lost sign.
    // The 1.0e-38f before it is below the smallest normal float, about 1.18e-38, and would vanish
    // if denormals were flushed to zero.
    buffer.setSample(0, 1, -0.0f);
    // Far above full scale, so clipping to [-1, 1] would show.
    buffer.setSample(0, 2, 4.0f);
    return buffer;
}

} // namespace

TEST(HostedInstance, ListsTheThreeParametersThenTheClientsBypass)
{
    const auto instance = createKelvora();
    ASSERT_NE(instance, nullptr);

    juce::StringArray names;
    for (auto* param : instance->getParameters())
        names.add(param->getName(100));
    // The comparison covers order as well as names, so inserting or moving a parameter fails here.
    EXPECT_EQ(names, juce::StringArray({ "Transmit", "Latency target (ms)", "Fader Master", "Bypass" }));

    auto* latency = parameterNamed(*instance, "Latency target (ms)");
    ASSERT_NE(latency, nullptr);
    // A host sees parameters normalised to 0..1: the default of 60 ms on a scale up to 2000 ms
    // reads as 0.03.
    EXPECT_NEAR(latency->getValue(), 60.0f / 2000.0f, 1.0e-6f);
    EXPECT_EQ(parameterNamed(*instance, "Transmit")->getValue(), 0.0f);
    EXPECT_EQ(instance->getLatencySamples(), 0);
    EXPECT_EQ(instance->getTailLengthSeconds(), 0.0);
}

// The single program is listed through the component's unit information, and
// a listed program must have a name. There is no program-change parameter.
TEST(HostedInstance, ListsOneProgramNamedDefault)
{
    const auto instance = createKelvora();
    ASSERT_NE(instance, nullptr);

    struct ComponentVisitor final : juce::ExtensionsVisitor
    {
        // Keeps a borrowed pointer: no reference is added, so it is used only while the instance
        // is alive and is not released here.
        void visitVST3Client(const VST3Client& client) override { component = client.getIComponentPtr(); }
        Steinberg::Vst::IComponent* component = nullptr;
    } visitor;
    instance->getExtensions(visitor);
    ASSERT_NE(visitor.component, nullptr);

    Steinberg::Vst::IUnitInfo* unitInfo = nullptr;
    // The query adds a reference to the unit interface, released once the name has been read.
    ASSERT_EQ(visitor.component->queryInterface(Steinberg::Vst::IUnitInfo::iid, reinterpret_cast<void**>(&unitInfo)), Steinberg::kResultOk);
    ASSERT_EQ(unitInfo->getProgramListCount(), 1);

    Steinberg::Vst::ProgramListInfo list {};
    ASSERT_EQ(unitInfo->getProgramListInfo(0, list), Steinberg::kResultOk);
    EXPECT_EQ(list.programCount, 1);

    Steinberg::Vst::String128 name {};
    // Names are looked up by the list's ID, not its index, so the list info has to be fetched
    // first.
    ASSERT_EQ(unitInfo->getProgramName(list.id, 0, name), Steinberg::kResultOk);
    EXPECT_EQ(juce::String(juce::CharPointer_UTF16(reinterpret_cast<const juce::CharPointer_UTF16::CharType*>(name))), "Default");
    unitInfo->release();

    EXPECT_EQ(instance->getNumPrograms(), 0) << "a program-change parameter appeared";
}

TEST(HostedInstance, AcceptsMonoAndStereoOnly)
{
    const auto instance = createKelvora();
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->getMainBusNumInputChannels(), 2);
    EXPECT_EQ(instance->getMainBusNumOutputChannels(), 2);

    EXPECT_TRUE(instance->checkBusesLayoutSupported(layoutOf(Set::mono(), Set::mono())));
    EXPECT_TRUE(instance->checkBusesLayoutSupported(layoutOf(Set::stereo(), Set::stereo())));
    // Mono and stereo each pass when used on both sides; mixing them is refused, so input and
    // output must have the same layout.
    EXPECT_FALSE(instance->checkBusesLayoutSupported(layoutOf(Set::mono(), Set::stereo())));
    EXPECT_FALSE(instance->checkBusesLayoutSupported(layoutOf(Set::stereo(), Set::mono())));
    EXPECT_FALSE(instance->checkBusesLayoutSupported(layoutOf(Set::create5point1(), Set::create5point1())));
}

TEST(HostedInstance, PassesAudioThroughBitForBit)
{
    struct Case
    {
        Set set;
        double sampleRate;
        int blockSize;
        bool transmit;
    };
    // Each layout runs once with Transmit off and once with it on, so the check covers the audio
    // path in both states.
    const Case cases[] = {
        { Set::stereo(), 48000.0, 512, false }, { Set::stereo(), 44100.0, 480, true },
        { Set::mono(), 96000.0, 1024, true },   { Set::mono(), 48000.0, 64, false },
    };

    for (const auto& c : cases)
    {
        const auto instance = createKelvora(c.sampleRate, c.blockSize);
        ASSERT_NE(instance, nullptr);
        // The layout is set before prepareToPlay, and its channel count must match the noise
        // buffers made below.
        ASSERT_TRUE(instance->setBusesLayout(layoutOf(c.set, c.set)));
        parameterNamed(*instance, "Transmit")->setValueNotifyingHost(c.transmit ? 1.0f : 0.0f);
        instance->prepareToPlay(c.sampleRate, c.blockSize);

        juce::MidiBuffer midi;
        for (int block = 0; block < 4; ++block)
        {
            // Seeds 1 to 4 make every block different, so output repeated from an earlier block
            // cannot pass.
            const auto input = noise(c.set.size(), c.blockSize, block + 1);
            // processBlock works in place, so it gets a copy and the input stays untouched as the
            // reference.
            auto buffer = input;
            instance->processBlock(buffer, midi);
            EXPECT_TRUE(bitExact(buffer, input)) << c.set.getDescription() << " block " << block;
        }
        instance->releaseResources();
    }
}

TEST(HostedInstance, StateSavedByOneInstanceRestoresIntoAFreshOne)
{
    // Declared outside the block so the bytes outlive the first instance. That instance is
    // destroyed before the second is created, which leaves these bytes as the only link between
    // them.
    juce::MemoryBlock saved;
    {
        const auto first = createKelvora();
        ASSERT_NE(first, nullptr);
        parameterNamed(*first, "Transmit")->setValueNotifyingHost(1.0f);
        // Normalised, so 0.25 stands for 500 ms on the 2000 ms scale. It differs from the default
        // 0.03, and Transmit's 1 from its default 0, so a restore that did nothing would be
        // noticed.
        parameterNamed(*first, "Latency target (ms)")->setValueNotifyingHost(0.25f);
        parameterNamed(*first, "Fader Master")->setValueNotifyingHost(1.0f);

        juce::AudioProcessor::TrackProperties track;
        track.name = "Drum Bus";
        first->updateTrackProperties(track);
        first->getStateInformation(saved);
    }

    const auto component = componentStateXml(saved);
    ASSERT_NE(component, nullptr);
    EXPECT_EQ(component->getTagName(), "Kelvora");
    EXPECT_EQ(component->getStringAttribute("channel"), "Drum Bus");

    const auto second = createKelvora();
    ASSERT_NE(second, nullptr);
    second->setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));

    EXPECT_EQ(parameterNamed(*second, "Transmit")->getValue(), 1.0f);
    EXPECT_NEAR(parameterNamed(*second, "Latency target (ms)")->getValue(), 0.25f, 1.0e-6f);
    EXPECT_EQ(parameterNamed(*second, "Fader Master")->getValue(), 1.0f);

    // The channel name is not among the parameters, so the second instance is saved again and its
    // name read from that state.
    juce::MemoryBlock resaved;
    second->getStateInformation(resaved);
    const auto restoredComponent = componentStateXml(resaved);
    ASSERT_NE(restoredComponent, nullptr);
    EXPECT_EQ(restoredComponent->getStringAttribute("channel"), "Drum Bus");
    // With false, the order of attributes counts too: the state saved again must match the first
    // in structure, values and attribute order.
    EXPECT_TRUE(restoredComponent->isEquivalentTo(component.get(), false));
}
