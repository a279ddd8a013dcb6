// What streaming costs: the audio callback against a plain copy, the delay
// from the callback to the receiver, the idle cost of instances, and 32
// instances streaming at once. Real processors, real sockets on 127.0.0.1.
#include "FakeBridge.h"
#include "core/KelvoraProcessor.h"
#include "support/Environment.h"
#include "support/SealedEnvironment.h"
#include "support/UdpReceiver.h"
#include "support/Wait.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

namespace
{
using Clock = std::chrono::steady_clock;

// Every processor here streams to this process; the sealed environment keeps
// the Bridge control out of the way.
// The audio port, and a fake Bridge that proves it wrote the token file, so
// that instances send (they send nothing before). Instances made here wait
// for that proof with waitUntilVerified().
struct BenchEnvironment
{
    explicit BenchEnvironment(int udpPort)
    {
        const auto config = SealedEnvironment::current().freshDirectory("bridge").getFullPathName().toStdString();
        bridge.becomeBridgeOf(config);
        environment.set("KELVORA_UDP_PORT", std::to_string(udpPort));
        environment.set("KELVORA_CONFIG_DIR", config);
        environment.set("KELVORA_CONTROL_PORT", std::to_string(bridge.port()));
    }

    FakeBridge bridge;
    ScopedEnvironment environment;
};

void waitUntilVerified(const KelvoraProcessor& processor)
{
    if (! waitUntil([&] { return processor.bridgeVerified.load(); }))
        std::fprintf(stderr, "the fake Bridge was never verified: nothing is sent\n");
}

juce::AudioBuffer<float> noiseBlock(int frames)
{
    juce::AudioBuffer<float> block(2, frames);
    juce::Random random(1);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < frames; ++i)
            block.setSample(c, i, random.nextFloat() - 0.5f);
    return block;
}

void setSend(KelvoraProcessor& processor, bool on)
{
    processor.parameters.getParameter("send")->setValueNotifyingHost(on ? 1.0f : 0.0f);
}

void waitUntilDrained(KelvoraProcessor& processor)
{
    while (processor.packetFifo.getNumReady() > 0)
        std::this_thread::yield();
}

double processCpuSeconds()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1.0e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Reads datagrams on its own thread until stopped, noting when each arrived.
class ReceiverThread
{
public:
    ReceiverThread() { thread = std::thread([this] { loop(); }); }

    ~ReceiverThread()
    {
        running = false;
        thread.join();
    }

    int port() const { return receiver.port(); }

    struct Arrival
    {
        ReceivedPacket packet;
        Clock::time_point time;
    };

    std::vector<Arrival> take()
    {
        const std::lock_guard lock(mutex);
        return std::exchange(arrivals, {});
    }

private:
    void loop()
    {
        while (running)
            if (auto datagram = receiver.receive(20))
            {
                const auto now = Clock::now();
                const std::lock_guard lock(mutex);
                arrivals.push_back({ parsePacket(*datagram), now });
            }
    }

    UdpReceiver receiver;
    std::atomic<bool> running { true };
    std::mutex mutex;
    std::vector<Arrival> arrivals;
    std::thread thread;
};

// One processBlock of 480 stereo frames, transmitting with meters active. The
// queue is drained between iterations, untimed, so every call queues a packet.
void processBlock480(benchmark::State& state)
{
    UdpReceiver sink;
    BenchEnvironment environment(sink.port());
    auto processor = std::make_unique<KelvoraProcessor>();
    waitUntilVerified(*processor);
    setSend(*processor, true);
    processor->metersActive = true;
    processor->prepareToPlay(48000.0, 480);

    auto block = noiseBlock(480);
    juce::MidiBuffer midi;
    for (auto _ : state)
    {
        const auto start = Clock::now();
        processor->processBlock(block, midi);
        const auto end = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        waitUntilDrained(*processor);
    }
    state.counters["queued"] = static_cast<double>(processor->packetSequence);
}
BENCHMARK(processBlock480)->UseManualTime()->Unit(benchmark::kNanosecond)->Iterations(20000);

// The floor: copying the same samples, interleaved, into a packet-sized buffer.
void copyIntoPacketBuffer(benchmark::State& state)
{
    const auto block = noiseBlock(480);
    std::vector<std::uint8_t> packet(maxPacketSize);
    for (auto _ : state)
    {
        const auto start = Clock::now();
        const auto* left = block.getReadPointer(0);
        const auto* right = block.getReadPointer(1);
        auto* samples = packet.data() + packetHeaderSize;
        for (int j = 0; j < 480; ++j)
        {
            std::memcpy(samples + 8 * j, left + j, 4);
            std::memcpy(samples + 8 * j + 4, right + j, 4);
        }
        benchmark::DoNotOptimize(packet.data());
        benchmark::ClobberMemory();
        const auto end = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}
BENCHMARK(copyIntoPacketBuffer)->UseManualTime()->Unit(benchmark::kNanosecond)->Iterations(20000);

// From the end of processBlock to the datagram's receipt in this process.
void sendLatency(benchmark::State& state)
{
    constexpr int packets = 10000;
    ReceiverThread receiver;
    BenchEnvironment environment(receiver.port());
    auto processor = std::make_unique<KelvoraProcessor>();
    waitUntilVerified(*processor);
    setSend(*processor, true);

    auto block = noiseBlock(480);
    juce::MidiBuffer midi;
    std::vector<Clock::time_point> queuedAt(packets);

    for (auto _ : state)
    {
        for (int i = 0; i < packets; ++i)
        {
            processor->processBlock(block, midi);
            queuedAt[static_cast<size_t>(i)] = Clock::now();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    std::vector<double> latenciesUs;
    for (const auto& arrival : receiver.take())
        if (arrival.packet.sequence < static_cast<std::uint32_t>(packets))
            latenciesUs.push_back(std::chrono::duration<double, std::micro>(arrival.time - queuedAt[arrival.packet.sequence]).count());

    std::sort(latenciesUs.begin(), latenciesUs.end());
    const auto at = [&](double fraction) { return latenciesUs.empty() ? -1.0 : latenciesUs[static_cast<size_t>(fraction * static_cast<double>(latenciesUs.size() - 1))]; };
    state.counters["packets"] = static_cast<double>(latenciesUs.size());
    state.counters["median_us"] = at(0.5);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = latenciesUs.empty() ? -1.0 : latenciesUs.back();
}
BENCHMARK(sendLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

// CPU time per second of wall time that idle instances cost this process
// (transmission off, no editor), net of the process's own idle cost.
void idleInstances(benchmark::State& state)
{
    const auto count = static_cast<int>(state.range(0));
    UdpReceiver sink;
    // No Bridge and no token file: idle instances make no request at all.
    ScopedEnvironment environment;
    environment.set("KELVORA_UDP_PORT", std::to_string(sink.port()));
    const auto window = std::chrono::seconds(5);

    const auto measure = [&] {
        const auto cpuStart = processCpuSeconds();
        const auto wallStart = Clock::now();
        std::this_thread::sleep_for(window);
        return (processCpuSeconds() - cpuStart) / std::chrono::duration<double>(Clock::now() - wallStart).count();
    };

    for (auto _ : state)
    {
        const auto baseline = measure();
        std::vector<std::unique_ptr<KelvoraProcessor>> processors;
        for (int i = 0; i < count; ++i)
            processors.push_back(std::make_unique<KelvoraProcessor>());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto loaded = measure();

        state.counters["core_percent"] = 100.0 * (loaded - baseline);
        state.counters["core_percent_per_instance"] = 100.0 * (loaded - baseline) / count;
    }
}
BENCHMARK(idleInstances)->Arg(1)->Arg(32)->Iterations(1)->Unit(benchmark::kMillisecond);

// 32 instances streaming 48 kHz in real time, as one host audio thread would
// drive them: every packet queued must arrive, and no queue may fill.
void thirtyTwoStreams(benchmark::State& state)
{
    constexpr int instances = 32;
    constexpr int blocks = 500; // 5 s at 480 frames per 10 ms
    ReceiverThread receiver;
    BenchEnvironment environment(receiver.port());

    std::vector<std::unique_ptr<KelvoraProcessor>> processors;
    for (int i = 0; i < instances; ++i)
    {
        processors.push_back(std::make_unique<KelvoraProcessor>());
        setSend(*processors.back(), true);
    }
    for (const auto& processor : processors)
        waitUntilVerified(*processor);

    auto block = noiseBlock(480);
    juce::MidiBuffer midi;
    int mostQueued = 0;

    for (auto _ : state)
    {
        auto tick = Clock::now();
        for (int b = 0; b < blocks; ++b)
        {
            for (auto& processor : processors)
            {
                processor->processBlock(block, midi);
                mostQueued = std::max(mostQueued, processor->packetFifo.getNumReady());
            }
            tick += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(tick);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

    double queued = 0;
    for (auto& processor : processors)
        queued += processor->packetSequence;

    state.counters["chunks"] = static_cast<double>(instances * blocks);
    state.counters["queued"] = queued;
    state.counters["received"] = static_cast<double>(receiver.take().size());
    state.counters["most_waiting_in_a_queue"] = mostQueued;
}
BENCHMARK(thirtyTwoStreams)->Iterations(1)->Unit(benchmark::kMillisecond);
} // namespace

int main(int argc, char** argv)
{
    const SealedEnvironment sealed;
    const juce::ScopedJuceInitialiser_GUI juce;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
