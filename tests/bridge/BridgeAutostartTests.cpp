// The Bridge autostart through a real processor: a runtime directory whose
// "node" is a script that records how it was started.
#include "BridgeTestSupport.h"
#include "bridge/BridgeAutostart.h"
#include "bridge/ControlMessages.h"
#include "core/Parameters.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <thread>

namespace
{
// Records its arguments, its standard input and where each of its descriptors
// leads (listed by the shell before any redirection of its own), then writes
// one line to each output.
const char* recordingNode = R"sh(#!/bin/sh
record="$(dirname "$0")/start.$$"
descriptors=""
for fd in /proc/$$/fd/*; do descriptors="$descriptors
fd:${fd##*/}:$(readlink "$fd")"; done
{
  printf 'program:%s\n' "$0"
  for argument in "$@"; do printf 'arg:%s\n' "$argument"; done
  printf 'stdin:%s\n' "$(cat)"
  printf '%s\n' "$descriptors"
} > "$record.tmp"
mv "$record.tmp" "$record"
echo "bridge output"
echo "bridge error" >&2
)sh";

struct StartRecord
{
    juce::String program;
    std::vector<juce::String> arguments;
    juce::String input;
    std::map<int, juce::String> descriptors;
};

class AutostartRig
{
public:
    AutostartRig()
    {
        world.environment.unset("KELVORA_DISABLE_AUTOSTART");
        world.environment.set("KELVORA_CONFIG_DIR", configDirectory().getFullPathName().toStdString());
    }

    // A config directory that does not exist yet: the autostart creates it.
    juce::File configDirectory() const { return world.configDirectory().getChildFile("nested/Kelvora"); }
    juce::File node() const { return world.runtimeDirectory().getChildFile("node"); }
    juce::File script() const { return world.runtimeDirectory().getChildFile("bridge/launcher.mjs"); }
    juce::File log() const { return configDirectory().getChildFile("bridge.log"); }

    void installRuntime(bool withScript = true) const
    {
        node().replaceWithText(recordingNode, false, false, "\n");
        ::chmod(node().getFullPathName().toRawUTF8(), 0755);
        if (withScript)
        {
            script().getParentDirectory().createDirectory();
            script().replaceWithText("// launcher");
        }
    }

    void start() { processor = std::make_unique<KelvoraProcessor>(); }

    void transmitAndPress() const
    {
        setParameter(*processor, parameterIds::send, 1.0f);
        processor->controlRefreshRequested = true;
    }

    // One block processed the way a host's audio callback would.
    void processAudio(bool realtime) const
    {
        processor->setNonRealtime(! realtime);
        processor->prepareToPlay(48000.0, 256);
        juce::AudioBuffer<float> buffer(2, 256);
        buffer.clear();
        juce::MidiBuffer midi;
        processor->processBlock(buffer, midi);
    }

    juce::Array<juce::File> starts() const
    {
        return world.runtimeDirectory().findChildFiles(juce::File::findFiles, false, "start.*");
    }

    juce::Array<juce::File> finishedStarts() const
    {
        juce::Array<juce::File> finished;
        for (const auto& file : starts())
            if (file.getFileExtension() != ".tmp")
                finished.add(file);
        return finished;
    }

    static StartRecord read(const juce::File& record)
    {
        StartRecord result;
        juce::StringArray lines;
        lines.addLines(record.loadFileAsString());
        for (const auto& line : lines)
        {
            if (line.startsWith("program:"))
                result.program = line.fromFirstOccurrenceOf("program:", false, false);
            else if (line.startsWith("arg:"))
                result.arguments.push_back(line.fromFirstOccurrenceOf("arg:", false, false));
            else if (line.startsWith("stdin:"))
                result.input = line.fromFirstOccurrenceOf("stdin:", false, false);
            else if (line.startsWith("fd:"))
                result.descriptors[line.fromFirstOccurrenceOf("fd:", false, false).upToFirstOccurrenceOf(":", false, false).getIntValue()]
                    = line.fromFirstOccurrenceOf("fd:", false, false).fromFirstOccurrenceOf(":", false, false);
        }
        return result;
    }

    FakeBridge bridge;
    BridgeWorld world { bridge };
    std::unique_ptr<KelvoraProcessor> processor;
};

bool waitForStatus(const KelvoraProcessor& processor, const juce::String& status)
{
    return waitUntil([&] { return statusOf(processor) == status; });
}

// Shows that nothing happens on the loop's next passes: waits, bounded, until
// two more have run, however long a loaded machine makes them take.
bool waitForTwoMorePasses(const KelvoraProcessor& processor)
{
    const auto start = processor.controlThread.completedPasses.load();
    return waitUntil([&] { return processor.controlThread.completedPasses.load() - start >= 2; });
}

// The started child's process id: the recording script names its record
// "start.<pid>", and it is the spawned process itself.
pid_t childOf(const juce::File& record)
{
    return static_cast<pid_t>(record.getFileExtension().substring(1).getIntValue());
}

// The state letter and parent of a process from /proc, if it exists.
struct ProcessStatus
{
    char state = 0;
    pid_t parent = 0;
};

std::optional<ProcessStatus> statusOfProcess(pid_t pid)
{
    const auto stat = juce::File("/proc/" + juce::String(pid) + "/stat").loadFileAsString();
    const auto afterName = stat.fromLastOccurrenceOf(")", false, false).trim();
    if (afterName.isEmpty())
        return std::nullopt;

    const auto fields = juce::StringArray::fromTokens(afterName, " ", "");
    return ProcessStatus { static_cast<char>(fields[0][0]), static_cast<pid_t>(fields[1].getIntValue()) };
}

// An exited child of this process that nobody has reaped.
bool isZombieChild(pid_t pid)
{
    const auto status = statusOfProcess(pid);
    return status.has_value() && status->state == 'Z' && status->parent == ::getpid();
}

bool hasExited(pid_t pid)
{
    const auto status = statusOfProcess(pid);
    return ! status.has_value() || status->state == 'Z' || status->parent != ::getpid();
}

// A descriptor of the host's own, open without close-on-exec.
class HostDescriptor
{
public:
    explicit HostDescriptor(const juce::File& fileToOpen) : file(fileToOpen)
    {
        file.replaceWithText("private");
        descriptor = ::open(file.getFullPathName().toRawUTF8(), O_RDONLY);
    }
    ~HostDescriptor() { ::close(descriptor); }

    const juce::File file;
    int descriptor = -1;
};

void expectNoHostDescriptor(const StartRecord& record, const HostDescriptor& host)
{
    for (const auto& [descriptor, target] : record.descriptors)
    {
        EXPECT_NE(target, host.file.getFullPathName()) << "descriptor " << descriptor;
        EXPECT_FALSE(target.startsWith("socket:")) << "descriptor " << descriptor;
    }
}
} // namespace

TEST(BridgeAutostart, StartsTheRuntimeOnceWithOnlyItsThreeDescriptors)
{
    AutostartRig rig;
    rig.installRuntime();

    const HostDescriptor host(rig.world.runtimeDirectory().getChildFile("host-private-file"));
    ASSERT_GE(host.descriptor, 3);

    rig.start();
    rig.transmitAndPress();
    ASSERT_TRUE(waitForStatus(*rig.processor, controlApi::statusText::startingBridge)) << statusOf(*rig.processor);
    ASSERT_TRUE(waitUntil([&] { return rig.finishedStarts().size() == 1 && rig.log().loadFileAsString().contains("bridge error"); }));

    const auto record = AutostartRig::read(rig.finishedStarts()[0]);
    const std::vector<juce::String> expectedArguments { rig.script().getFullPathName(), "--headless" };
    EXPECT_EQ(record.program, rig.node().getFullPathName());
    EXPECT_EQ(record.arguments, expectedArguments);
    EXPECT_EQ(record.input, "");
    EXPECT_EQ(record.descriptors.at(0), "/dev/null");
    EXPECT_EQ(record.descriptors.at(1), rig.log().getFullPathName());
    EXPECT_EQ(record.descriptors.at(2), rig.log().getFullPathName());
    expectNoHostDescriptor(record, host);

    struct stat info {};
    ASSERT_EQ(::stat(rig.log().getFullPathName().toRawUTF8(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(rig.log().loadFileAsString(), "bridge output\nbridge error\n");

    // The passes after a start find no Bridge yet, and start none again, not even on a press.
    ASSERT_TRUE(waitForStatus(*rig.processor, controlApi::statusText::noBridge));
    rig.processor->controlRefreshRequested = true;
    ASSERT_TRUE(waitForTwoMorePasses(*rig.processor));
    EXPECT_EQ(rig.starts().size(), 1);
    EXPECT_EQ(statusOf(*rig.processor), controlApi::statusText::noBridge);
}

// Where the system cannot close every descriptor above 2 in one step, each
// one the host has open gets its own close action; both ways leave the child
// only its three.
class DescriptorClosing : public testing::TestWithParam<controlApi::detail::DescriptorClosing>
{
};

TEST_P(DescriptorClosing, LeavesTheChildNoDescriptorOfTheHost)
{
    AutostartRig rig;
    rig.installRuntime();
    const HostDescriptor host(rig.world.runtimeDirectory().getChildFile("host-private-file"));
    ASSERT_GE(host.descriptor, 3);

    ASSERT_TRUE(controlApi::detail::startBridge(GetParam()));
    ASSERT_TRUE(waitUntil([&] { return rig.finishedStarts().size() == 1; }));

    const auto record = AutostartRig::read(rig.finishedStarts()[0]);
    EXPECT_EQ(record.descriptors.at(0), "/dev/null");
    EXPECT_EQ(record.descriptors.at(1), rig.log().getFullPathName());
    EXPECT_EQ(record.descriptors.at(2), rig.log().getFullPathName());
    expectNoHostDescriptor(record, host);

    const auto child = childOf(rig.finishedStarts()[0]);
    EXPECT_TRUE(waitUntil([&] { return hasExited(child); }));
    controlApi::reapExitedBridges();
}

INSTANTIATE_TEST_SUITE_P(BridgeAutostart,
                         DescriptorClosing,
                         testing::Values(controlApi::detail::DescriptorClosing::systemWide,
                                         controlApi::detail::DescriptorClosing::oneByOne),
                         [](const auto& row)
                         { return row.param == controlApi::detail::DescriptorClosing::systemWide ? "systemWide" : "oneByOne"; });

// A Bridge that exits (a failed start, its idle exit, a lost race for the
// port) leaves no zombie in the host: the next pass reaps it.
TEST(BridgeAutostart, AnExitedBridgeIsReapedByTheNextPass)
{
    AutostartRig rig;
    rig.installRuntime();
    rig.start();
    rig.transmitAndPress();
    ASSERT_TRUE(waitUntil([&] { return rig.finishedStarts().size() == 1; }));
    const auto child = childOf(rig.finishedStarts()[0]);

    ASSERT_TRUE(waitUntil([&] { return hasExited(child); }));
    EXPECT_TRUE(waitUntil([&] { return ! isZombieChild(child); })) << "process " << child << " is a zombie";
}

// One that has exited when the instance ends is reaped on the way out.
TEST(BridgeAutostart, AnExitedBridgeIsReapedWhenTheInstanceEnds)
{
    AutostartRig rig;
    rig.installRuntime();
    rig.start();
    rig.transmitAndPress();
    ASSERT_TRUE(waitUntil([&] { return rig.finishedStarts().size() == 1; }));
    const auto child = childOf(rig.finishedStarts()[0]);
    ASSERT_TRUE(waitUntil([&] { return hasExited(child); }));

    rig.processor.reset();
    EXPECT_FALSE(isZombieChild(child)) << "process " << child << " is a zombie";
}

TEST(BridgeAutostart, AppendsToAnExistingLogAndKeepsItsMode)
{
    AutostartRig rig;
    rig.installRuntime();
    rig.configDirectory().createDirectory();
    rig.log().replaceWithText("earlier run\n", false, false, "\n");
    ::chmod(rig.log().getFullPathName().toRawUTF8(), 0640);

    rig.start();
    rig.transmitAndPress();
    ASSERT_TRUE(waitUntil([&] { return rig.log().loadFileAsString().contains("bridge error"); }));

    EXPECT_EQ(rig.log().loadFileAsString(), "earlier run\nbridge output\nbridge error\n");
    struct stat info {};
    ASSERT_EQ(::stat(rig.log().getFullPathName().toRawUTF8(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
}

// A missing runtime file is retried on every pass that meets the conditions.
TEST(BridgeAutostart, RetriesUntilTheRuntimeIsThere)
{
    AutostartRig rig;
    rig.installRuntime(false);
    rig.world.runtimeDirectory().getChildFile("elsewhere").createDirectory();

    rig.start();
    setParameter(*rig.processor, parameterIds::send, 1.0f);
    rig.processAudio(true);
    ASSERT_TRUE(waitForStatus(*rig.processor, controlApi::statusText::noBridge));

    // A directory named "node" is no program either.
    rig.node().deleteFile();
    rig.node().createDirectory();
    ASSERT_TRUE(waitForTwoMorePasses(*rig.processor));
    EXPECT_EQ(statusOf(*rig.processor), controlApi::statusText::noBridge);
    EXPECT_TRUE(rig.starts().isEmpty());

    rig.node().deleteRecursively();
    rig.installRuntime(true);
    ASSERT_TRUE(waitUntil([&] { return rig.finishedStarts().size() == 1; }));
}

struct NoStartCase
{
    const char* name;
    const char* disable; // nullptr: not set
    bool transmit;
    bool press;
    enum class Audio
    {
        none,
        realtime,
        offline
    } audio;
    bool expectStart;
};

class AutostartConditions : public testing::TestWithParam<NoStartCase>
{
};

TEST_P(AutostartConditions, DecideWhetherABridgeStarts)
{
    const auto& c = GetParam();
    AutostartRig rig;
    rig.installRuntime();
    if (c.disable != nullptr)
        rig.world.environment.set("KELVORA_DISABLE_AUTOSTART", c.disable);

    rig.start();
    if (c.transmit)
        setParameter(*rig.processor, parameterIds::send, 1.0f);
    if (c.audio != NoStartCase::Audio::none)
        rig.processAudio(c.audio == NoStartCase::Audio::realtime);
    if (c.press)
        rig.processor->controlRefreshRequested = true;

    if (c.expectStart)
    {
        ASSERT_TRUE(waitUntil([&] { return rig.finishedStarts().size() == 1; }));
        return;
    }

    ASSERT_TRUE(waitForTwoMorePasses(*rig.processor));
    EXPECT_TRUE(rig.starts().isEmpty());
    EXPECT_EQ(statusOf(*rig.processor), c.transmit ? controlApi::statusText::noBridge : juce::String("Desativado"));
}

using Audio = NoStartCase::Audio;

// clang-format off
INSTANTIATE_TEST_SUITE_P(BridgeAutostart, AutostartConditions, testing::Values(
    NoStartCase { "disabledByOne", "1", true, true, Audio::realtime, false },
    NoStartCase { "transmitWithoutPressOrAudio", nullptr, true, false, Audio::none, false },
    NoStartCase { "offlineAudioOnly", nullptr, true, false, Audio::offline, false },
    NoStartCase { "pressWithTransmitOff", nullptr, false, true, Audio::none, false },
    NoStartCase { "realtimeAudio", nullptr, true, false, Audio::realtime, true },
    NoStartCase { "disableZero", "0", true, true, Audio::none, true },
    NoStartCase { "disableZeroOne", "01", true, true, Audio::none, true },
    NoStartCase { "disableTrue", "true", true, true, Audio::none, true },
    NoStartCase { "disableYes", "yes", true, true, Audio::none, true },
    NoStartCase { "disableEmpty", "", true, true, Audio::none, true }),
    [](const auto& row) { return std::string(row.param.name); });
// clang-format on

TEST(BridgeAutostart, ABridgeThatRefusesTheTokenCountsAsNone)
{
    AutostartRig rig;
    rig.installRuntime();
    // The token file lives in the configuration directory the rig points at.
    rig.configDirectory().createDirectory();
    // A token left by an earlier Bridge; the one answering now holds another,
    // so it cannot prove the stale one, and is never sent it.
    rig.configDirectory().getChildFile("local-admin.json").replaceWithText(R"({"token":"stale","pid":1,"nonce":"00aa00aa00aa00aa00aa00aa00aa00aa"})");
    rig.bridge.proveToken("current", "00aa00aa00aa00aa00aa00aa00aa00aa");
    rig.bridge.setStatusReply(401, R"({"state":"connected","version":"0.3.0"})");

    rig.start();
    rig.transmitAndPress();
    ASSERT_TRUE(waitUntil([&] { return rig.finishedStarts().size() == 1; }));
    EXPECT_GE(rig.bridge.challenges().size(), 1u);
    EXPECT_EQ(rig.bridge.countOf("GET"), 0u);
    EXPECT_EQ(rig.bridge.countOf("POST"), 0u);
}
