// The studio side of a network lab: one plug-in instance, driven as a host
// drives it, plays a steady sine in real time with Transmit on, and prints
// once a second, as a JSON line, what its window would show: the status
// text, the share link, the connected flag and the listener count.
//
// It runs the plug-in's own processor (the code inside Kelvora.vst3) without
// the VST3 wrapper, because a host cannot read the editor's texts through
// VST3; the streaming and the control loop are the same. Everything else
// (configuration directory, ports, autostart) comes from the environment, as
// in a DAW. The printed link is the share link itself: keep the output out
// of any log.
//
//   kelvora_lab_studio [--seconds S] [--name N] [--frequency HZ] [--level DBFS]
//                      [--rate HZ] [--block FRAMES] [--latency MS] [--tone now|on-signal]
//
// S = 0 (the default) runs until SIGTERM or SIGINT. With "--tone on-signal"
// it plays silence until SIGUSR1, and its lines then give the wall-clock
// time (ms) at which the first block of tone entered the plug-in, from
// which a listener's latency can be measured. SIGUSR2 silences it again;
// the next SIGUSR1 starts the tone anew, and the lines give that start, so
// the latency can be measured again once the listener's playout has
// settled on the path.
//
// The host's transport stands stopped at the song's start until the tone
// first starts, and from that block plays on at 120 bpm in 4/4 (silenced
// or not), so the plug-in reports the positions a listener's notes are
// pinned to.
#include "core/KelvoraProcessor.h"
#include "core/Parameters.h"
#include "support/FakePlayHead.h"
#include "support/MessageLoop.h"
#include "support/SineTone.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cmath>
#include <iostream>
#include <thread>

namespace
{
std::atomic<bool> stopRequested { false };
std::atomic<bool> toneRequested { true };

extern "C" void requestStop(int) { stopRequested = true; }
extern "C" void requestTone(int) { toneRequested = true; }
extern "C" void requestSilence(int) { toneRequested = false; }

struct Settings
{
    double seconds = 0.0;
    juce::String name = "Lab tone";
    double frequency = 1000.0;
    double levelDb = -18.0;
    double sampleRate = 48000.0;
    int blockSize = 512;
    float latencyMs = 60.0f;
};

bool parse(int argc, char* argv[], Settings& settings)
{
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const juce::String flag(argv[i]);
        const juce::String value(juce::CharPointer_UTF8(argv[i + 1]));
        if (flag == "--seconds")
            settings.seconds = value.getDoubleValue();
        else if (flag == "--name")
            settings.name = value;
        else if (flag == "--frequency")
            settings.frequency = value.getDoubleValue();
        else if (flag == "--level")
            settings.levelDb = value.getDoubleValue();
        else if (flag == "--rate")
            settings.sampleRate = value.getDoubleValue();
        else if (flag == "--block")
            settings.blockSize = value.getIntValue();
        else if (flag == "--latency")
            settings.latencyMs = value.getFloatValue();
        else if (flag == "--tone" && (value == "now" || value == "on-signal"))
            toneRequested = value == "now";
        else
            return false;
    }
    return argc % 2 == 1 && settings.seconds >= 0.0 && settings.sampleRate >= 8000.0 && settings.sampleRate <= 192000.0
        && settings.blockSize >= 16 && settings.blockSize <= 8192 && settings.frequency > 0.0
        && settings.frequency < settings.sampleRate / 2.0;
}

// The host's audio thread: one block per block period on a steady clock, as
// an audio device asks for them; a late block is made up at once.
class TonePlayer final : private juce::Thread
{
public:
    TonePlayer(KelvoraProcessor& processorToPlay, const Settings& toneSettings)
        : juce::Thread("lab audio"), processor(processorToPlay), settings(toneSettings)
    {
        processor.setPlayHead(&transport);
        startRealtimeThread(juce::Thread::RealtimeOptions {}.withPriority(8));
    }

    ~TonePlayer() override
    {
        stopThread(2000);
        processor.setPlayHead(nullptr);
    }

    std::uint64_t blocksPlayed() const { return blocks.load(); }
    juce::int64 toneStartMs() const { return toneStart.load(); }

private:
    void run() override
    {
        juce::AudioBuffer<float> block(2, settings.blockSize);
        juce::MidiBuffer midi;
        SineTone sine(settings.frequency, settings.sampleRate, settings.levelDb);
        const auto period = std::chrono::duration<double>(settings.blockSize / settings.sampleRate);
        const auto start = std::chrono::steady_clock::now();
        bool wasTone = false;
        bool playing = false;
        std::int64_t songFrames = 0;

        for (std::uint64_t n = 0; ! threadShouldExit(); ++n)
        {
            const auto tone = toneRequested.load();
            sine.fill(block, tone);
            if (tone && ! wasTone)
                toneStart = juce::Time::currentTimeMillis();
            wasTone = tone;
            playing = playing || tone;
            transport.position = FakePlayHead::inFourFour(songFrames, playing, songBpm, settings.sampleRate);
            processor.processBlock(block, midi);
            if (playing)
                songFrames += settings.blockSize;
            blocks = n + 1;
            std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(period * static_cast<double>(n + 1)));
        }
    }

    static constexpr double songBpm = 120.0;

    KelvoraProcessor& processor;
    const Settings settings;
    FakePlayHead transport;
    std::atomic<std::uint64_t> blocks { 0 };
    std::atomic<juce::int64> toneStart { 0 };
};

juce::String statusLine(const KelvoraProcessor& processor, std::uint64_t blocks, juce::int64 toneStartMs, double elapsed)
{
    const auto state = processor.connection();
    auto* line = new juce::DynamicObject();
    line->setProperty("seconds", elapsed);
    line->setProperty("status", state.status);
    line->setProperty("link", state.link);
    line->setProperty("connected", state.connected);
    line->setProperty("listeners", state.listeners);
    line->setProperty("blocks", static_cast<juce::int64>(blocks));
    line->setProperty("toneStartMs", toneStartMs);
    return juce::JSON::toString(juce::var(line), true);
}
} // namespace

int main(int argc, char* argv[])
{
    Settings settings;
    if (! parse(argc, argv, settings))
    {
        std::cerr << "usage: kelvora_lab_studio [--seconds S] [--name N] [--frequency HZ] [--level DBFS]"
                     " [--rate HZ] [--block FRAMES] [--latency MS] [--tone now|on-signal]\n";
        return 2;
    }

    std::signal(SIGTERM, requestStop);
    std::signal(SIGINT, requestStop);
    std::signal(SIGUSR1, requestTone);
    std::signal(SIGUSR2, requestSilence);

    const juce::ScopedJuceInitialiser_GUI juce;
    auto processor = std::make_unique<KelvoraProcessor>();

    juce::AudioProcessor::TrackProperties track;
    track.name = settings.name;
    processor->updateTrackProperties(track);

    auto& latency = *processor->parameters.getParameter(parameterIds::latency);
    latency.setValueNotifyingHost(latency.convertTo0to1(settings.latencyMs));
    processor->parameters.getParameter(parameterIds::send)->setValueNotifyingHost(1.0f);
    processor->prepareToPlay(settings.sampleRate, settings.blockSize);

    {
        TonePlayer player(*processor, settings);
        const auto start = juce::Time::getMillisecondCounterHiRes();
        auto nextLine = start;

        while (! stopRequested.load())
        {
            const auto now = juce::Time::getMillisecondCounterHiRes();
            const auto elapsed = (now - start) / 1000.0;
            if (now >= nextLine)
            {
                std::cout << statusLine(*processor, player.blocksPlayed(), player.toneStartMs(), elapsed) << std::endl;
                nextLine += 1000.0;
            }
            if (settings.seconds > 0.0 && elapsed >= settings.seconds)
                break;
            pumpFor(50);
        }
    }

    processor->releaseResources();
    processor.reset();
    return 0;
}
