// The processor shell: bus rule, identity overrides, threads and instance ids.
#include "FakeBridge.h"
#include "core/KelvoraProcessor.h"
#include "support/AudioBuffers.h"
#include "support/Environment.h"
#include "support/SealedEnvironment.h"
#include "support/UdpReceiver.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace
{
using Set = juce::AudioChannelSet;

// One input and output pair with the verdict expected for it; the name identifies the case when a
// check fails.
struct LayoutCase
{
    const char* name;
    Set input;
    Set output;
    bool supported;
};

// Names of this process's threads, as the system reports them.
std::vector<std::string> threadNames()
{
    std::vector<std::string> names;
    // Linux lists one directory per thread here. A thread may end between the listing and the
    // read; its name then stays empty and matches none of the names counted.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    return names;
}

// Compares whole names, which works because Linux keeps at most 15 characters of a thread name and
// both names used below are exactly 15 long. A longer name would be cut by the system and never
// match.
long countThreadsNamed(const std::string& name)
{
    const auto names = threadNames();
    return std::count(names.begin(), names.end(), name);
}
} // namespace

TEST(ProcessorShell, AcceptsOnlyMonoToMonoAndStereoToStereo)
{
    const auto processor = std::make_unique<KelvoraProcessor>();

    const LayoutCase cases[] = {
        { "mono to mono", Set::mono(), Set::mono(), true },
        { "stereo to stereo", Set::stereo(), Set::stereo(), true },
        { "mono to stereo", Set::mono(), Set::stereo(), false },
        { "stereo to mono", Set::stereo(), Set::mono(), false },
        { "disabled input", Set::disabled(), Set::stereo(), false },
        { "disabled output", Set::stereo(), Set::disabled(), false },
        { "both disabled", Set::disabled(), Set::disabled(), false },
        { "5.1", Set::create5point1(), Set::create5point1(), false },
        { "quadraphonic", Set::quadraphonic(), Set::quadraphonic(), false },
    };

    for (const auto& c : cases)
        EXPECT_EQ(processor->isBusesLayoutSupported(layoutOf(c.input, c.output)), c.supported) << c.name;

    // No bus entries at all is a different input from buses that are present but disabled, and it
    // must be refused as well.
    juce::AudioProcessor::BusesLayout noBuses;
    EXPECT_FALSE(processor->isBusesLayoutSupported(noBuses));

    // Unlike the query above, this applies the layout. The processor starts in stereo, so one
    // output channel at the end shows that mono was taken and that the refused layout did not
    // replace it.
    EXPECT_TRUE(processor->setBusesLayout(layoutOf(Set::mono(), Set::mono())));
    EXPECT_FALSE(processor->setBusesLayout(layoutOf(Set::mono(), Set::stereo())));
    EXPECT_EQ(processor->getMainBusNumOutputChannels(), 1);
}

TEST(ProcessorShell, StartsStereoWithTheSpecifiedIdentity)
{
    const auto processor = std::make_unique<KelvoraProcessor>();

    EXPECT_EQ(processor->getMainBusNumInputChannels(), 2);
    EXPECT_EQ(processor->getMainBusNumOutputChannels(), 2);
    EXPECT_EQ(processor->getBus(true, 0)->getName(), "Input");
    EXPECT_EQ(processor->getBus(false, 0)->getName(), "Output");

    // A label that differs from the plug-in's name shows that getName does not follow the channel
    // label.
    processor->setChannelLabel("Drums");
    EXPECT_EQ(processor->getName(), "Kelvora");
    EXPECT_FALSE(processor->acceptsMidi());
    EXPECT_FALSE(processor->producesMidi());
    EXPECT_EQ(processor->getTailLengthSeconds(), 0.0);
    EXPECT_EQ(processor->getLatencySamples(), 0);
    EXPECT_TRUE(processor->hasEditor());

    EXPECT_EQ(processor->getNumPrograms(), 1);
    EXPECT_EQ(processor->getCurrentProgram(), 0);
    EXPECT_EQ(processor->getProgramName(0), "Default");
    // With a single fixed program, renaming it and selecting index 3 are both expected to have no
    // effect.
    processor->changeProgramName(0, "Other");
    processor->setCurrentProgram(3);
    EXPECT_EQ(processor->getProgramName(0), "Default");
    EXPECT_EQ(processor->getCurrentProgram(), 0);
}

TEST(ProcessorShell, StartsWithItsInitialSharedState)
{
    const auto processor = std::make_unique<KelvoraProcessor>();

    EXPECT_EQ(processor->streamSampleRate.load(), 48000.0);
    EXPECT_EQ(processor->packetSequence, 0u);
    EXPECT_EQ(processor->packetFifo.getNumReady(), 0);
    // The FIFO keeps one slot unused to tell full from empty, so an empty queue offers one less
    // than its size.
    EXPECT_EQ(processor->packetFifo.getFreeSpace(), packetQueueSize - 1);

    const auto state = processor->connection();
    EXPECT_EQ(state.status, "Desativado");
    EXPECT_TRUE(state.link.isEmpty());
    EXPECT_FALSE(state.connected);
    EXPECT_EQ(state.listeners, -1);

    // 44100 differs from the initial 48000, so the check can only pass if prepareToPlay stored the
    // new rate.
    processor->prepareToPlay(44100.0, 512);
    EXPECT_EQ(processor->streamSampleRate.load(), 44100.0);
}

TEST(ProcessorShell, EveryInstanceGetsAFreshVersion4Id)
{
    auto first = std::make_unique<KelvoraProcessor>();
    const auto second = std::make_unique<KelvoraProcessor>();
    // A copy, so it can still be compared after the first processor has been destroyed.
    const auto firstId = first->instanceId;

    EXPECT_NE(firstId, second->instanceId);
    EXPECT_EQ(firstId[6] >> 4, 4) << "RFC 4122 version nibble";
    // The mask keeps the top two bits, which must be 10: bytes from 0x80 to 0xbf pass.
    EXPECT_EQ(firstId[8] & 0xc0, 0x80) << "RFC 4122 variant bits";

    first = std::make_unique<KelvoraProcessor>();
    EXPECT_NE(first->instanceId, firstId);
}

TEST(ProcessorShell, RunsBothThreadsForItsLifeAndStopsThemOnDestruction)
{
    // Counts are compared with this baseline, so threads of the same name that already exist in
    // the process do not disturb the test.
    const auto networkBefore = countThreadsNamed("Kelvora network");
    const auto controlBefore = countThreadsNamed("Kelvora control");

    // Each thread names itself once it runs, and a joined thread may linger
    // in the system's list for a moment: both are waited for.
    const auto threadsAre = [&](long network, long control) {
        // Both counts are read in the same poll, so they must be right together and not merely one
        // after the other.
        return waitUntil([&] { return countThreadsNamed("Kelvora network") == network && countThreadsNamed("Kelvora control") == control; });
    };

    UdpReceiver receiver;
    ASSERT_TRUE(receiver.isBound());
    FakeBridge bridge;
    const auto config = SealedEnvironment::current().freshDirectory("bridge").getFullPathName().toStdString();
    bridge.becomeBridgeOf(config);
    ScopedEnvironment environment;
    // The ports and the directory are set before the processor is built, because its threads start
    // with it and could otherwise run with other values.
    environment.set("KELVORA_UDP_PORT", std::to_string(receiver.port()));
    environment.set("KELVORA_CONFIG_DIR", config);
    environment.set("KELVORA_CONTROL_PORT", std::to_string(bridge.port()));

    auto processor = std::make_unique<KelvoraProcessor>();
    EXPECT_TRUE(threadsAre(networkBefore + 1, controlBefore + 1));
    // Verification happens in the background, so it is awaited here; the datagram check below then
    // does not depend on how quickly it completes.
    ASSERT_TRUE(waitUntil([&] { return processor->bridgeVerified.load(); }));

    // After releaseResources the network thread still sends what is played.
    processor->prepareToPlay(48000.0, 256);
    processor->releaseResources();
    // Transmission is off by default, so without this the block would give the receiver nothing to
    // wait for.
    processor->parameters.getParameter("send")->setValueNotifyingHost(1.0f);
    juce::AudioBuffer<float> block(2, 256);
    // A new AudioBuffer's samples are uninitialised. Clearing them makes the input defined, and
    // silence is still expected to produce a datagram.
    block.clear();
    juce::MidiBuffer midi;
    processor->processBlock(block, midi);
    EXPECT_TRUE(receiver.receive().has_value());
    // Needs no waiting: the thread was already seen running, and releaseResources must neither
    // stop it nor add a second one.
    EXPECT_EQ(countThreadsNamed("Kelvora network"), networkBefore + 1);

    // Destroys the processor here instead of at the end of the scope, so the drop back to the
    // baseline can still be observed.
    processor.reset();
    EXPECT_TRUE(threadsAre(networkBefore, controlBefore));
}
