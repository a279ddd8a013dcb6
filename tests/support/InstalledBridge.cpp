/*
 * Points the environment at a private Bridge installation, so that a plug-in reading it afterwards
 * launches that Bridge, and then plays audio and follows what a checker script reports. install()
 * has to succeed before a ListenChecker is made, since the checker runs on the node binary in the
 * runtime directory. LineReader hands the script's output from its own thread to awaitStep through
 * a locked queue, while RealTimePlayer calls processBlock on another thread and exchanges the
 * tone's state through atomics.
 */
#include "support/InstalledBridge.h"

#include "support/SealedEnvironment.h"

#include <chrono>
#include <cmath>
#include <csignal>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <sys/types.h>

namespace
{
juce::File sourceRoot() { return juce::File(KELVORA_SOURCE_DIR); }

// Port 0 lets the system choose a port. The socket closes on return, which leaves that port for
// the Bridge to bind; 0 is returned if binding fails.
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
} // namespace

juce::String endToEndPrerequisitesMissing()
{
    if (! juce::File("/usr/bin/chromium").existsAsFile())
        return "/usr/bin/chromium (scripts/setup.sh installs it)";
    if (! sourceRoot().getChildFile("bridge-runtime/node_modules/playwright-core").isDirectory())
        return "the Bridge's development packages (scripts/test-bridge.sh installs them)";
    return {};
}

bool endToEndRequired()
{
    return juce::SystemStats::getEnvironmentVariable("KELVORA_E2E_REQUIRED", {}) == "1";
}

InstalledBridge::InstalledBridge()
    : base(SealedEnvironment::current().freshDirectory("installed-bridge")),
#if JUCE_MAC
      runtime(base.getChildFile("runtime")),
      config(base.getChildFile("config"))
#else
      // The XDG defaults, with no KELVORA_ variable naming a place: the
      // install command, the plug-in and the Bridge must agree on them alone.
      runtime(base.getChildFile("data/Kelvora/runtime")),
      config(base.getChildFile("config/Kelvora"))
#endif
{
#if JUCE_MAC
    environment.set("KELVORA_RUNTIME_DIR", runtime.getFullPathName().toStdString());
    environment.set("KELVORA_CONFIG_DIR", config.getFullPathName().toStdString());
#else
    environment.unset("KELVORA_RUNTIME_DIR");
    environment.unset("KELVORA_CONFIG_DIR");
    environment.set("XDG_DATA_HOME", base.getChildFile("data").getFullPathName().toStdString());
    environment.set("XDG_CONFIG_HOME", base.getChildFile("config").getFullPathName().toStdString());
#endif
    environment.set("KELVORA_UDP_PORT", std::to_string(freeUdpPort()));
    environment.set("KELVORA_CONTROL_PORT", std::to_string(freeTcpPort()));
    environment.set("KELVORA_LISTEN_PORT", "0");
    // A Bridge left behind by a failed test ends itself soon after.
    environment.set("KELVORA_BRIDGE_IDLE_EXIT_S", "5");
    // Lifts the setting with which SealedEnvironment keeps the autostart off.
    environment.unset("KELVORA_DISABLE_AUTOSTART");
}

InstalledBridge::~InstalledBridge()
{
    // No logged pid gives 0, which must not reach kill: there it would address the whole process
    // group of the test.
    if (const auto pid = processId(); pid > 0)
    {
        ::kill(pid, SIGTERM);
        // Signal 0 only asks whether the process still exists. 250 rounds of 20 ms give it about 5
        // s to exit before its directories are deleted.
        for (int i = 0; i < 250 && ::kill(pid, 0) == 0; ++i)
            juce::Thread::sleep(20);
    }
    base.deleteRecursively();
}

juce::String InstalledBridge::install() const
{
    juce::ChildProcess command;
    if (! command.start(juce::StringArray { "bash", sourceRoot().getChildFile("scripts/install-bridge.sh").getFullPathName() }))
        return "bash did not start";
    // Drained before the exit code is asked for, so the command cannot stall on a full pipe.
    const auto output = command.readAllProcessOutput();
    return command.getExitCode() == 0 ? juce::String() : output;
}

int InstalledBridge::processId() const
{
    const auto text = log();
    const auto from = text.indexOf("(pid ");
    // The 5 skips "(pid " itself, and getIntValue stops at the first non-digit: "(pid 4321)" gives
    // 4321.
    return from < 0 ? 0 : text.substring(from + 5).getIntValue();
}

// Collects the checker's lines on a thread of its own, so that the test
// thread can keep the message loop running while it waits.
class ListenChecker::LineReader final : private juce::Thread
{
public:
    explicit LineReader(juce::ChildProcess& processToRead) : juce::Thread("listen checker output"), process(processToRead)
    {
        startThread();
    }

    ~LineReader() override { stopThread(5000); }

    // Returns at once, empty when no line is queued, so awaitStep can poll it between messages.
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
            // One byte can complete at most one line; text without a newline stays in pending.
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

ListenChecker::ListenChecker(const InstalledBridge& bridge)
{
    running = process.start(juce::StringArray { "timeout", "150", bridge.runtimeDirectory().getChildFile("node").getFullPathName(),
                                                sourceRoot().getChildFile("bridge-runtime/e2e/listen-check.mjs").getFullPathName() });
    if (running)
        reader = std::make_unique<LineReader>(process);
}

ListenChecker::~ListenChecker()
{
    // The reader may sit in a blocking read that stopThread's exit request cannot interrupt, so
    // the process is killed before the reader is stopped.
    process.kill();
    reader.reset();
}

juce::var ListenChecker::awaitStep(const juce::String& step, int limitMs)
{
    juce::var found;
    if (reader == nullptr)
        return found;

    pumpUntil([&]
              {
                  // Lines of other steps are consumed and dropped, so steps must be awaited in the
                  // order they are printed: awaiting "tone" first would discard "ready".
                  while (auto line = reader->next())
                  {
                      const auto parsed = juce::JSON::parse(juce::String(*line));
                      if (parsed["step"].toString() == step || parsed["step"].toString() == "error")
                      {
                          found = parsed;
                          return true;
                      }
                  }
                  return reader->finished();
              },
              limitMs);
    return found;
}

RealTimePlayer::RealTimePlayer(juce::AudioProcessor& instanceToPlay) : juce::Thread("real-time audio"), instance(instanceToPlay)
{
    startThread(juce::Thread::Priority::high);
}

RealTimePlayer::~RealTimePlayer() { stopThread(2000); }

void RealTimePlayer::run()
{
    juce::AudioBuffer<float> block(2, blockSize);
    juce::MidiBuffer midi;
    double phase = 0.0;
    // 2π · 1000 / 48000 is about 0.131 radians a sample, so a cycle takes 48 samples and a block
    // holds ten.
    const auto step = 2.0 * juce::MathConstants<double>::pi * toneHz / sampleRate;
    auto due = std::chrono::steady_clock::now();

    while (! threadShouldExit())
    {
        // Read once per block, so the tone starts on a block boundary and the time noted below
        // belongs to that same block.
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
        // A block lasts 1e6 · 480 / 48000 = 10000 µs. Adding to due rather than to the current
        // time keeps processing time from accumulating as drift; after a late block the next
        // sleeps are shorter.
        due += std::chrono::microseconds(static_cast<int>(1.0e6 * blockSize / sampleRate));
        std::this_thread::sleep_until(due);
    }
}
