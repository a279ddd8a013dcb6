// A host that plays a scripted session into the built Kelvora.vst3, loaded
// through JUCE's VST3 hosting as a DAW loads it, in real time, with Transmit
// on: a tone while the transport plays, silence while it stands still, and
// the host's transport (SessionTransport.h: its tempo map, its loop) in every
// block's process context; or, for the tests that tell which packet a
// listener hears, every packet at a level naming it. The end-to-end tests
// start it against a real
// Bridge and compare what the Bridge and the listen page show with what it
// printed.
//
//   KelvoraSessionHost [--script ACTIONS | --script -] [--plugin BUNDLE]
//                      [--rate HZ] [--block FRAMES] [--signal tone|sequence]
//                      [--frequency HZ] [--level DBFS] [--latency MS]
//                      [--name TRACK] [--start now|input]
//
//   --script     the transport actions (SessionScript.h), e.g.
//                "play 2s; stop 1s; locate 30s; play 2s; loop 4 8; play 6s";
//                "-", or no --script, reads them from standard input to its end
//   --plugin     the bundle to load; the one built with this program by default
//   --rate       the sample rate, 48000 by default
//   --block      the block length in frames, 512 by default
//   --signal     what the track plays: "tone" (the default), the tone while
//                the transport plays and silence while it stands; or
//                "sequence", each packet's frames at the one level that names
//                its sequence number, (sequence % 4096 + 1) / 8192 on both
//                channels, playing or not (sequenceLevel() of
//                bridge-runtime/e2e/heardPositions.mjs): a listener's output
//                then says which packet it plays
//   --frequency  the tone's frequency, 1000 Hz by default
//   --level      the tone's peak, -18 dBFS by default
//   --latency    the plug-in's "Latency target (ms)", 0 to 2000; the
//                plug-in's own default when not given
//   --name       the track's name, which the plug-in sends as its channel's,
//                "Session" by default
//   --start      when the script begins: "now" (the default), or "input",
//                at the first line (or the end) of standard input, the
//                transport standing stopped at 0 until then and the blocks
//                played as ever (with --script only, standard input being
//                free): a test starts the script once its listener hears
//
// The plug-in finds its Bridge as in a DAW, through the environment:
// KELVORA_CONFIG_DIR, KELVORA_UDP_PORT, KELVORA_CONTROL_PORT (and the
// autostart's KELVORA_RUNTIME_DIR).
//
// Standard output: one JSON object a line, for one block each, when an
// action takes effect (the first block played after it), when the position
// does not go on from the block before at its tempo without one (the
// transport wrapped round its loop, or played into another tempo: the first
// block after), and at each whole second of the run after the first (the
// first block that begins at or after it):
//
//   {"sequence": 0, "playing": true, "seconds": 0.0, "ppq": 0.0, "bpm": 120.0, "action": "play"}
//
// "sequence" is the sequence number of the plug-in's packet that begins with
// the block's first frame, the plug-in's own numbering: Transmit is on from
// the first block and every block of B frames makes ceil(B / 480) packets,
// so block n begins packet n * ceil(B / 480) (a packet the plug-in drops on a
// full queue would shift its numbering; at real time the queue does not
// fill). "seconds", "ppq" and "bpm" are the host's position at that frame,
// "playing" its transport. "action" ("play", "stop", "locate", "loop",
// "loop off"; "wrap" and "tempo" for the transport's own changes) is on
// those lines only, so that the lines with it give the position at every
// packet: from the latest before it, moving on at its tempo while playing. The program ends when the script
// has played, or at SIGINT or SIGTERM, after the plug-in has posted its
// shutdown notice. Exit status: 0 played, 1 the bundle did not load, 2 a bad
// command line or script.
#include "SessionScript.h"
#include "SessionTransport.h"
#include "support/MessageLoop.h"
#include "support/SineTone.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <iostream>
#include <optional>
#include <thread>

#include <poll.h>
#include <unistd.h>

namespace
{
std::atomic<bool> stopRequested { false };

extern "C" void requestStop(int) { stopRequested = true; }

constexpr int framesPerPacket = 480;

enum class Signal
{
    tone,
    sequence,
};

// Levels 1/8192 apart, each exact in float.
float sequenceLevel(std::uint32_t sequence) { return static_cast<float>(sequence % 4096u + 1u) / 8192.0f; }

struct Settings
{
    juce::String script;
    bool scriptGiven = false;
    juce::File bundle = juce::File(KELVORA_VST3_MODULE).getParentDirectory().getParentDirectory().getParentDirectory();
    double sampleRate = 48000.0;
    int blockSize = 512;
    Signal signal = Signal::tone;
    double frequency = 1000.0;
    double levelDb = -18.0;
    std::optional<double> latencyMs;
    juce::String name = "Session";
    bool startOnInput = false;
};

bool parse(int argc, char* argv[], Settings& settings)
{
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const juce::String flag(argv[i]);
        const juce::String value(juce::CharPointer_UTF8(argv[i + 1]));
        if (flag == "--script")
        {
            settings.scriptGiven = value != "-";
            settings.script = value;
        }
        else if (flag == "--plugin")
            settings.bundle = juce::File::getCurrentWorkingDirectory().getChildFile(value);
        else if (flag == "--rate")
            settings.sampleRate = value.getDoubleValue();
        else if (flag == "--block")
            settings.blockSize = value.getIntValue();
        else if (flag == "--signal" && (value == "tone" || value == "sequence"))
            settings.signal = value == "tone" ? Signal::tone : Signal::sequence;
        else if (flag == "--latency" && value.containsOnly("0123456789.") && value.getDoubleValue() <= 2000.0)
            settings.latencyMs = value.getDoubleValue();
        else if (flag == "--frequency")
            settings.frequency = value.getDoubleValue();
        else if (flag == "--level")
            settings.levelDb = value.getDoubleValue();
        else if (flag == "--name")
            settings.name = value;
        else if (flag == "--start" && (value == "now" || value == "input"))
            settings.startOnInput = value == "input";
        else
            return false;
    }
    return argc % 2 == 1 && (settings.scriptGiven || ! settings.startOnInput) && settings.sampleRate >= 8000.0 && settings.sampleRate <= 192000.0 && settings.blockSize >= 16
        && settings.blockSize <= 8192 && settings.frequency > 0.0 && settings.frequency < settings.sampleRate / 2.0 && settings.levelDb <= 0.0;
}

// One printed line's values, handed from the audio thread to the main thread.
struct Line
{
    std::uint32_t sequence = 0;
    bool playing = false;
    double seconds = 0.0;
    double ppq = 0.0;
    double bpm = 0.0;
    const char* action = nullptr; // none for a second's line
};

class SessionPlayHead final : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override { return current; }

    // Set by the audio thread before each block it processes, and read by the
    // plug-in's host within that block: one thread.
    PositionInfo current;
};

// The host's audio thread: the script's actions, one block per block period
// on a steady clock, as an audio device asks for them.
class SessionPlayer final : private juce::Thread
{
public:
    SessionPlayer(juce::AudioPluginInstance& instanceToPlay, const Settings& sessionSettings, const std::vector<SessionAction>& sessionActions,
                  bool beginNow)
        : juce::Thread("session audio"), instance(instanceToPlay), settings(sessionSettings), actions(sessionActions),
          transport(sessionSettings.sampleRate), begun(beginNow)
    {
        instance.setPlayHead(&head);
        startRealtimeThread(juce::Thread::RealtimeOptions {}.withPriority(8));
    }

    ~SessionPlayer() override
    {
        stopThread(2000);
        instance.setPlayHead(nullptr);
    }

    bool finished() const { return done.load(); }

    // The script begins with the next block.
    void begin() { begun = true; }

    // The lines made since the last call, in order.
    std::vector<Line> takeLines()
    {
        std::vector<Line> taken;
        const auto reading = lineQueue.read(lineQueue.getNumReady());
        reading.forEach([&](int index) { taken.push_back(lines[static_cast<std::size_t>(index)]); });
        return taken;
    }

private:
    void queueLine(std::uint32_t sequence, const juce::AudioPlayHead::PositionInfo& position, const char* action)
    {
        const auto writing = lineQueue.write(1);
        writing.forEach([&](int index)
                        {
                            lines[static_cast<std::size_t>(index)] = Line { sequence, position.getIsPlaying(), *position.getTimeInSeconds(),
                                                                            *position.getPpqPosition(), *position.getBpm(), action };
                        });
    }

    // Each packet's frames at its level: block n's packets, of 480 frames
    // and the rest, begin at `firstSequence`.
    static void fillWithSequence(juce::AudioBuffer<float>& block, std::uint32_t firstSequence)
    {
        for (int start = 0; start < block.getNumSamples(); start += framesPerPacket, ++firstSequence)
            for (int c = 0; c < block.getNumChannels(); ++c)
                juce::FloatVectorOperations::fill(block.getWritePointer(c, start), sequenceLevel(firstSequence),
                                                  std::min(framesPerPacket, block.getNumSamples() - start));
    }

    void run() override
    {
        juce::AudioBuffer<float> block(2, settings.blockSize);
        juce::MidiBuffer midi;
        SineTone sine(settings.frequency, settings.sampleRate, settings.levelDb);
        const auto packetsPerBlock = static_cast<std::uint32_t>((settings.blockSize + framesPerPacket - 1) / framesPerPacket);
        const auto period = std::chrono::duration<double>(settings.blockSize / settings.sampleRate);
        const auto start = std::chrono::steady_clock::now();
        std::size_t nextAction = 0;
        std::int64_t blocksLeft = 0;
        std::int64_t nextSecond = 1;
        bool wrapped = false;
        double previousBpm = 0.0;

        for (std::uint64_t n = 0; ! threadShouldExit(); ++n)
        {
            // The actions that take effect with this block, up to one that lasts.
            std::vector<const SessionAction*> started;
            while (blocksLeft == 0 && begun.load())
            {
                if (nextAction == actions.size())
                {
                    done = true;
                    return;
                }
                const auto& action = actions[nextAction++];
                transport.apply(action);
                started.push_back(&action);
                blocksLeft = static_cast<std::int64_t>(std::ceil(action.durationSeconds * settings.sampleRate / settings.blockSize));
            }

            head.current = transport.position();
            const auto sequence = static_cast<std::uint32_t>(n) * packetsPerBlock;
            for (const auto* action : started)
                queueLine(sequence, head.current, action->name());
            const auto bpm = *head.current.getBpm();
            if (started.empty() && wrapped)
                queueLine(sequence, head.current, "wrap");
            else if (started.empty() && n > 0 && ! juce::exactlyEqual(bpm, previousBpm))
                queueLine(sequence, head.current, "tempo");
            previousBpm = bpm;
            if (static_cast<double>(n) * settings.blockSize >= static_cast<double>(nextSecond) * settings.sampleRate)
            {
                queueLine(sequence, head.current, nullptr);
                ++nextSecond;
            }

            if (settings.signal == Signal::sequence)
                fillWithSequence(block, sequence);
            else
                sine.fill(block, transport.isPlaying());
            instance.processBlock(block, midi);
            wrapped = transport.advance(settings.blockSize);
            blocksLeft = std::max<std::int64_t>(0, blocksLeft - 1);
            std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(period * static_cast<double>(n + 1)));
        }
    }

    juce::AudioPluginInstance& instance;
    const Settings settings;
    const std::vector<SessionAction>& actions;
    SessionTransport transport;
    SessionPlayHead head;
    std::atomic<bool> done { false };
    std::atomic<bool> begun;
    static constexpr int lineCapacity = 256;
    std::array<Line, lineCapacity> lines {};
    juce::AbstractFifo lineQueue { lineCapacity };
};

juce::String lineText(const Line& line)
{
    auto* object = new juce::DynamicObject();
    object->setProperty("sequence", static_cast<juce::int64>(line.sequence));
    object->setProperty("playing", line.playing);
    object->setProperty("seconds", line.seconds);
    object->setProperty("ppq", line.ppq);
    object->setProperty("bpm", line.bpm);
    if (line.action != nullptr)
        object->setProperty("action", juce::String(line.action));
    return juce::JSON::toString(juce::var(object), true);
}

std::unique_ptr<juce::AudioPluginInstance> load(const Settings& settings, juce::String& error)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile(found, settings.bundle.getFullPathName());
    if (found.size() != 1)
    {
        error = "no single plug-in in " + settings.bundle.getFullPathName();
        return nullptr;
    }
    return format.createInstanceFromDescription(*found[0], settings.sampleRate, settings.blockSize, error);
}

// Whether standard input holds a whole line now, or has ended; never waits.
bool lineOrEndOnInput()
{
    pollfd input { STDIN_FILENO, POLLIN, 0 };
    char byte = 0;
    while (::poll(&input, 1, 0) > 0)
        if (::read(STDIN_FILENO, &byte, 1) != 1 || byte == '\n')
            return true;
    return false;
}

juce::AudioProcessorParameter* parameterNamed(juce::AudioPluginInstance& instance, const juce::String& name)
{
    for (auto* parameter : instance.getParameters())
        if (parameter->getName(100) == name)
            return parameter;
    return nullptr;
}
} // namespace

int main(int argc, char* argv[])
{
    Settings settings;
    if (! parse(argc, argv, settings))
    {
        std::cerr << "usage: KelvoraSessionHost [--script ACTIONS | --script -] [--plugin BUNDLE] [--rate HZ] [--block FRAMES]"
                     " [--signal tone|sequence] [--frequency HZ] [--level DBFS] [--latency MS] [--name TRACK]\n";
        return 2;
    }
    if (! settings.scriptGiven)
    {
        std::string text, line;
        while (std::getline(std::cin, line))
            text += line + "\n";
        settings.script = juce::String::fromUTF8(text.data(), static_cast<int>(text.size()));
    }

    juce::String error;
    const auto actions = parseSessionScript(settings.script, error);
    if (! actions)
    {
        std::cerr << "KelvoraSessionHost: " << error << "\n";
        return 2;
    }

    std::signal(SIGTERM, requestStop);
    std::signal(SIGINT, requestStop);

    const juce::ScopedJuceInitialiser_GUI juce;
    auto instance = load(settings, error);
    auto* transmit = instance != nullptr ? parameterNamed(*instance, "Transmit") : nullptr;
    if (transmit == nullptr)
    {
        std::cerr << "KelvoraSessionHost: could not load " << settings.bundle.getFullPathName() << ": " << error << "\n";
        return 1;
    }

    juce::AudioProcessor::TrackProperties track;
    track.name = settings.name;
    instance->updateTrackProperties(track);
    transmit->setValueNotifyingHost(1.0f);
    if (settings.latencyMs)
    {
        auto* latency = parameterNamed(*instance, "Latency target (ms)");
        const juce::String wanted(*settings.latencyMs);
        if (latency != nullptr)
            latency->setValueNotifyingHost(latency->getValueForText(wanted));
        if (latency == nullptr || std::abs(latency->getCurrentValueAsText().getDoubleValue() - *settings.latencyMs) > 0.5)
        {
            std::cerr << "KelvoraSessionHost: the plug-in took no latency target of " << wanted << " ms\n";
            return 2;
        }
    }
    instance->prepareToPlay(settings.sampleRate, settings.blockSize);

    {
        SessionPlayer player(*instance, settings, *actions, ! settings.startOnInput);
        const auto print = [&]
        {
            for (const auto& line : player.takeLines())
                std::cout << lineText(line) << std::endl;
        };
        while (! player.finished() && ! stopRequested.load())
        {
            pumpFor(10);
            print();
            if (settings.startOnInput && lineOrEndOnInput())
            {
                player.begin();
                settings.startOnInput = false;
            }
        }
        print();
    }

    instance->releaseResources();
    instance.reset();
    return 0;
}
