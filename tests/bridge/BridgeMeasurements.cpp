// Prints the numbers behind the control loop's bounds: how long a single
// request and a processor's destruction take against a Bridge that hangs,
// drips or answers late, and the process's peak memory around an oversized
// reply. Run it from a build tree: ./tests/bridge/bridge_measurements
#include "FakeBridge.h"
#include "bridge/ControlRequests.h"
#include "core/KelvoraProcessor.h"
#include "support/SealedEnvironment.h"

#include <juce_events/juce_events.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
using Clock = std::chrono::steady_clock;

// The steady clock ignores wall-clock changes, and the double-based duration keeps fractions: 1500
// microseconds gives 1.5.
double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A high-water mark for the whole process that never falls, so a later reading grows only when
// memory use passes every earlier peak.
long peakResidentKilobytes()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss; // kilobytes on Linux
}

// One row of the timing table. The number of milliseconds is passed as both the drip interval and
// the answer delay, so each row needs just one.
struct Stall
{
    const char* name;
    FakeBridge::Behaviour behaviour;
    int milliseconds;
};
} // namespace

int main()
{
    const SealedEnvironment sealed;
    const juce::ScopedJuceInitialiser_GUI juce;

    const auto config = sealed.freshDirectory("config");
    // Token and nonce must match those given to proveToken below; otherwise the processor sends no
    // status request and the destruction timing has nothing in flight.
    config.getChildFile("local-admin.json").replaceWithText(R"({"token":"measure","pid":1,"nonce":"measure-nonce"})");
    ::setenv("KELVORA_CONFIG_DIR", config.getFullPathName().toRawUTF8(), 1);

    const Stall stalls[] = {
        { "hang", FakeBridge::Behaviour::hang, 0 },
        { "drip 1 byte/100 ms", FakeBridge::Behaviour::drip, 100 },
        { "drip 1 byte/2 ms", FakeBridge::Behaviour::drip, 2 },
        { "answers after 700 ms", FakeBridge::Behaviour::answer, 700 },
    };

    std::printf("%-24s %14s %18s\n", "Bridge", "request (ms)", "destruction (ms)");
    for (const auto& stall : stalls)
    {
        FakeBridge bridge;
        bridge.setStatusReply(200, R"({"state":"connected","version":"0.3.0"})");
        bridge.setBehaviour(stall.behaviour);
        bridge.setDripInterval(std::chrono::milliseconds(stall.milliseconds));
        bridge.setAnswerDelay(std::chrono::milliseconds(stall.milliseconds));
        bridge.proveToken("measure", "measure-nonce");
        ::setenv("KELVORA_CONTROL_PORT", std::to_string(bridge.port()).c_str(), 1);

        // One request on its own, on this thread.
        const auto requestStart = Clock::now();
        controlApi::request("/api/public-status", "measure", {});
        const auto requestTime = millisecondsSince(requestStart);

        // The destructor, called while the first pass's status request is in flight.
        const auto before = bridge.requests().size();
        auto processor = std::make_unique<KelvoraProcessor>();
        bridge.waitForRequests(before + 1);
        const auto destructionStart = Clock::now();
        processor.reset();
        const auto destructionTime = millisecondsSince(destructionStart);

        std::printf("%-24s %14.0f %18.0f\n", stall.name, requestTime, destructionTime);
    }

    for (const auto withLength : { true, false })
    {
        FakeBridge bridge;
        bridge.setBehaviour(FakeBridge::Behaviour::oversized);
        // Both runs offer 104,857,600 bytes, first with a declared length, then chunked, where the
        // size can't be known from a header. The second run's starting peak already includes
        // whatever the first one reached.
        bridge.setOversized(100u * 1024u * 1024u, withLength);
        ::setenv("KELVORA_CONTROL_PORT", std::to_string(bridge.port()).c_str(), 1);

        const auto peakBefore = peakResidentKilobytes();
        const auto start = Clock::now();
        const auto reply = controlApi::request("/api/public-status", "measure", {});
        // The elapsed time and final peak are read as the arguments are evaluated, in no fixed
        // order, but both after the request has returned.
        std::printf("100 MB reply (%s): %s after %.0f ms; peak resident %ld kB before, %ld kB after\n",
                    withLength ? "Content-Length" : "chunked",
                    reply.isVoid() ? "no reply" : "a reply",
                    millisecondsSince(start),
                    peakBefore,
                    peakResidentKilobytes());
    }

    return 0;
}
