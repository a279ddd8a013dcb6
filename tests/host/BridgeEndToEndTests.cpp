// End to end with the project's own Bridge: the hosted Kelvora.vst3 streams
// a 1 kHz tone with Transmit on and no Bridge running; its autostart
// launches the Bridge installed by scripts/install-bridge.sh; a listen page
// in headless Chromium (bridge-runtime/e2e/listen-check.mjs) hears the tone;
// destroying the instance takes its channel off the page. Skipped when
// Chromium or the Bridge's development packages (npm ci in bridge-runtime)
// are missing.
#include "host/HostFixture.h"
#include "support/Environment.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>

#include <sys/types.h>

namespace juce::detail
{
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce::detail

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 480;
constexpr double toneHz = 1000.0;
constexpr float toneAmplitude = 0.5f;

bool pumpUntil(const std::function<bool()>& condition, int limitMs)
{
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32>(limitMs);
    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return condition();
        if (! juce::detail::dispatchNextMessageOnSystemQueue(true))
            juce::Thread::sleep(2);
    }
    return true;
}

// The source tree holds the build tree: walk up from the plug-in's module.
juce::File repositoryRoot()
{
    for (auto dir = kelvoraModuleBinary().getParentDirectory(); ! dir.isRoot(); dir = dir.getParentDirectory())
        if (dir.getChildFile("scripts/install-bridge.sh").existsAsFile() && dir.getChildFile("bridge-runtime/package.json").existsAsFile())
            return dir;
    return {};
}

int freeTcpPort()
{
    juce::StreamingSocket socket;
    return socket.createListener(0, "127.0.0.1") ? socket.getBoundPort() : 0;
}

int freeUdpPort()
{
    juce::DatagramSocket socket;
    return socket.bindToPort(0, "127.0.0.1") ? socket.getBoundPort() : 0;
}

// Collects a child's output lines on a thread of its own, so that the test
// thread can keep the message loop running while it waits.
class LineReader final : private juce::Thread
{
public:
    explicit LineReader(juce::ChildProcess& processToRead) : juce::Thread("e2e output"), process(processToRead)
    {
        startThread();
    }

    ~LineReader() override { stopThread(5000); }

    std::optional<std::string> next()
    {
        const std::scoped_lock lock(mutex);
        if (lines.empty())
            return std::nullopt;
        auto line = lines.front();
        lines.pop_front();
        return line;
    }

    bool finished() const { return ended.load(); }

private:
    void run() override
    {
        std::string pending;
        // One byte at a time: ChildProcess reads through stdio, which would
        // otherwise wait for a full buffer before handing over a line.
        char byte = 0;
        while (! threadShouldExit())
        {
            if (process.readProcessOutput(&byte, 1) <= 0)
                break;
            pending.push_back(byte);
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n'))
            {
                const std::scoped_lock lock(mutex);
                lines.push_back(pending.substr(0, end));
                pending.erase(0, end + 1);
            }
        }
        ended = true;
    }

    juce::ChildProcess& process;
    std::mutex mutex;
    std::deque<std::string> lines;
    std::atomic<bool> ended { false };
};

// The next JSON line of the given step, or of an error; void when the
// checker ended or the limit passed first.
juce::var awaitStep(LineReader& reader, const juce::String& step, int limitMs)
{
    juce::var found;
    pumpUntil([&]
              {
                  while (auto line = reader.next())
                  {
                      const auto parsed = juce::JSON::parse(juce::String(*line));
                      if (parsed["step"].toString() == step || parsed["step"].toString() == "error")
                      {
                          found = parsed;
                          return true;
                      }
                  }
                  return reader.finished();
              },
              limitMs);
    return found;
}

// Plays blocks in real time on a thread of its own, as a DAW's audio thread
// would: silence until the tone is asked for, then the tone.
class RealTimePlayer final : private juce::Thread
{
public:
    explicit RealTimePlayer(juce::AudioPluginInstance& instanceToPlay) : juce::Thread("e2e audio"), instance(instanceToPlay)
    {
        startThread(juce::Thread::Priority::high);
    }

    ~RealTimePlayer() override { stopThread(2000); }

    void startTone() { toneWanted = true; }

    // Wall-clock time (ms) at which the first block of tone entered the plug-in.
    juce::int64 toneStartMs() const { return toneStart.load(); }

private:
    void run() override
    {
        juce::AudioBuffer<float> block(2, blockSize);
        juce::MidiBuffer midi;
        double phase = 0.0;
        const auto step = 2.0 * juce::MathConstants<double>::pi * toneHz / sampleRate;
        auto due = std::chrono::steady_clock::now();

        while (! threadShouldExit())
        {
            const auto tone = toneWanted.load();
            for (int i = 0; i < blockSize; ++i)
            {
                const auto value = tone ? toneAmplitude * static_cast<float>(std::sin(phase)) : 0.0f;
                block.setSample(0, i, value);
                block.setSample(1, i, value);
                if (tone)
                    phase = std::fmod(phase + step, 2.0 * juce::MathConstants<double>::pi);
            }
            if (tone && toneStart.load() == 0)
                toneStart = juce::Time::currentTimeMillis();

            instance.processBlock(block, midi);
            due += std::chrono::microseconds(static_cast<int>(1.0e6 * blockSize / sampleRate));
            std::this_thread::sleep_until(due);
        }
    }

    juce::AudioPluginInstance& instance;
    std::atomic<bool> toneWanted { false };
    std::atomic<juce::int64> toneStart { 0 };
};

// With "KELVORA_EDITOR_SNAPSHOT" set by the caller, an editor opened now
// writes the PNG of its first frame: the connected status, the share link and
// the listener count, as the producer sees them.
void snapshotEditor(juce::AudioPluginInstance& instance)
{
    const auto path = juce::SystemStats::getEnvironmentVariable("KELVORA_EDITOR_SNAPSHOT", {});
    if (path.isEmpty())
        return;

    juce::File(path).deleteFile();
    std::unique_ptr<juce::AudioProcessorEditor> editor(instance.createEditorIfNeeded());
    ASSERT_NE(editor, nullptr);
    EXPECT_TRUE(pumpUntil([&] { return juce::File(path).existsAsFile(); }, 10000));
}

// The autostarted Bridge's process id, from its first log line.
int bridgeProcessId(const juce::File& log)
{
    const auto text = log.loadFileAsString();
    const auto from = text.indexOf("(pid ");
    return from < 0 ? 0 : text.substring(from + 5).getIntValue();
}

void stopProcess(int pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 250 && ::kill(pid, 0) == 0; ++i)
        juce::Thread::sleep(20);
}
} // namespace

TEST(HostedBridgeEndToEnd, AListenPageHearsTheToneThroughTheAutostartedBridge)
{
    const auto repository = repositoryRoot();
    ASSERT_TRUE(repository.isDirectory());
    if (! juce::File("/usr/bin/chromium").existsAsFile()
        || ! repository.getChildFile("bridge-runtime/node_modules/playwright-core").isDirectory())
        GTEST_SKIP() << "needs /usr/bin/chromium and `npm ci` in bridge-runtime (scripts/test-bridge.sh)";

    juce::TemporaryFile base;
    ASSERT_TRUE(base.getFile().createDirectory());
    const auto runtime = base.getFile().getChildFile("runtime");
    const auto config = base.getFile().getChildFile("config");

    ScopedEnvironment environment;
    environment.set("KELVORA_RUNTIME_DIR", runtime.getFullPathName().toStdString());
    environment.set("KELVORA_CONFIG_DIR", config.getFullPathName().toStdString());
    environment.set("KELVORA_UDP_PORT", std::to_string(freeUdpPort()));
    environment.set("KELVORA_CONTROL_PORT", std::to_string(freeTcpPort()));
    environment.set("KELVORA_LISTEN_PORT", "0");
    environment.set("KELVORA_BRIDGE_IDLE_EXIT_S", "5");
    environment.unset("KELVORA_DISABLE_AUTOSTART");

    juce::ChildProcess install;
    ASSERT_TRUE(install.start(juce::StringArray { "bash", repository.getChildFile("scripts/install-bridge.sh").getFullPathName() }));
    const auto installOutput = install.readAllProcessOutput();
    ASSERT_EQ(install.getExitCode(), 0u) << installOutput;
    ASSERT_FALSE(config.exists()) << "no Bridge before the plug-in starts one";

    auto instance = createKelvora(sampleRate, blockSize);
    ASSERT_NE(instance, nullptr);
    juce::AudioProcessor::TrackProperties track;
    track.name = "Sine 1 kHz";
    instance->updateTrackProperties(track);
    parameterNamed(*instance, "Transmit")->setValueNotifyingHost(1.0f);
    instance->prepareToPlay(sampleRate, blockSize);

    juce::ChildProcess checker;
    std::optional<RealTimePlayer> player;
    player.emplace(*instance);

    ASSERT_TRUE(checker.start(juce::StringArray { "timeout", "150", runtime.getChildFile("node").getFullPathName(),
                                                  repository.getChildFile("bridge-runtime/e2e/listen-check.mjs").getFullPathName() }));
    LineReader reader(checker);
    struct KillOnExit
    {
        ~KillOnExit() { process.kill(); }
        juce::ChildProcess& process;
    } killChecker { checker };

    const auto ready = awaitStep(reader, "ready", 60000);
    ASSERT_EQ(ready["step"].toString(), "ready") << juce::JSON::toString(ready, true);
    EXPECT_TRUE(config.getChildFile("bridge.log").loadFileAsString().contains("running")) << "the autostart's Bridge wrote its log";
    EXPECT_EQ(static_cast<int>(ready["listeners"]), 1);
    EXPECT_EQ(ready["channels"][0]["name"].toString(), "Sine 1 kHz");
    EXPECT_TRUE(ready["link"].toString().startsWith("http://127.0.0.1:"));

    // The page settles on its playout target before the tone starts, so the
    // latency printed below is the steady one, not the start-up transient.
    pumpUntil([] { return false; }, 3000);
    snapshotEditor(*instance);
    player->startTone();
    const auto tone = awaitStep(reader, "tone", 40000);
    ASSERT_EQ(tone["step"].toString(), "tone") << juce::JSON::toString(tone, true);
    // A 1 kHz sine of amplitude 0.5 peaks at -6.02 dBFS.
    EXPECT_NEAR(static_cast<double>(tone["frequency"]), toneHz, 5.0);
    EXPECT_NEAR(static_cast<double>(tone["peakDb"]), -6.02, 0.5);
    const auto latencyMs = static_cast<juce::int64>(static_cast<double>(tone["onsetEpochMs"])) - player->toneStartMs();
    std::cout << "plug-in input to listen page output: " << latencyMs << " ms (latency target 60 ms)" << std::endl;

    player.reset();
    instance->releaseResources();
    instance.reset();
    const auto removed = awaitStep(reader, "removed", 40000);
    EXPECT_EQ(removed["step"].toString(), "removed") << juce::JSON::toString(removed, true);

    checker.waitForProcessToFinish(10000);
    stopProcess(bridgeProcessId(config.getChildFile("bridge.log")));
    base.getFile().deleteRecursively();
}
