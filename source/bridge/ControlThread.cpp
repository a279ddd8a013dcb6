// "Kelvora control": the once-a-second Bridge control loop. It reads the
// token, has the control port prove it is the token's owner (and only then
// lets audio go), asks the Bridge for its status, reports this instance (with
// the host's latest position), keeps "Fader Master" in step, starts a Bridge
// when none answers and transmission is wanted, reaps started Bridges that
// have exited, publishes the outcome, and posts a shutdown notice when told
// to stop. Between passes it looks at the audio thread's transport event
// counter every few milliseconds and reports a change at once.
#include "core/KelvoraProcessor.h"

#include "bridge/BridgeAutostart.h"
#include "bridge/BridgeProof.h"
#include "bridge/ControlMessages.h"
#include "bridge/ControlRequests.h"
#include "bridge/Locations.h"
#include "bridge/TokenFile.h"
#include "core/Parameters.h"

KelvoraProcessor::ControlThread::ControlThread(KelvoraProcessor& processor)
    : juce::Thread("Kelvora control"), owner(processor)
{
}

KelvoraProcessor::ControlThread::~ControlThread() = default;

namespace
{
const juce::String statusPath { "/api/public-status" };
const juce::String tokenFileName { "local-admin.json" };

// The wait between full passes, and the slices it is cut into to look at the
// transport event counter; the audio thread never signals, so a change is
// seen within one slice.
constexpr double passIntervalMs = 1000.0;
constexpr double eventPollMs = 10.0;
// However fast the host's transport moves, the reports between passes start
// at least this far apart.
constexpr double eventReportSpacingMs = 20.0;
} // namespace

void KelvoraProcessor::ControlThread::run()
{
    const auto pluginId = juce::Uuid(owner.instanceId.data()).toString();
    const auto reportPath = "/api/plugin/" + pluginId;
    juce::String token;
    bool wasEnabled = false;
    bool bridgeLaunched = false;

    auto& send = *owner.parameters.getRawParameterValue(parameterIds::send);
    auto& latency = *owner.parameters.getRawParameterValue(parameterIds::latency);
    auto& faderMaster = *owner.parameters.getRawParameterValue(parameterIds::faderMaster);
    auto& faderMasterParameter = *owner.parameters.getParameter(parameterIds::faderMaster);

    // The counter's value that the latest report already covers.
    auto reportedEvents = owner.transportEvents.load(std::memory_order_acquire);

    // Posts the report to the proven port with its token, and adopts the
    // Bridge's "Fader Master" from the reply.
    const auto report = [&](bool enabled)
    {
        // The counter before the position: the report then carries every
        // event counted up to the value kept.
        reportedEvents = owner.transportEvents.load(std::memory_order_acquire);
        std::optional<PlayheadPosition> position;
        if (! owner.playhead.tryRead(position))
            position.reset();

        const auto reportedFaderMaster = isSwitchOn(faderMaster.load());
        juce::String name;
        {
            const juce::ScopedLock lock(owner.labelLock);
            name = owner.channelLabel;
        }

        // Told to stop during the status request, the pass leaves the
        // report to the shutdown notice: with the proof before them, three
        // requests and the notice would outlast the destructor's wait.
        const auto text = controlApi::reportText(enabled, latency.load(), reportedFaderMaster, name, position);
        const auto reply = threadShouldExit() ? juce::var() : controlApi::request(reportPath, token, text);

        // The Bridge's value wins only while the switch has not moved here
        // since the report was built.
        if (reply.hasProperty("faderMaster"))
        {
            const auto remote = static_cast<bool>(reply["faderMaster"]) ? 1.0f : 0.0f;
            const auto reported = reportedFaderMaster ? 1.0f : 0.0f;
            const auto current = faderMasterParameter.getValue();

            if (juce::exactlyEqual(current, reported) && ! juce::exactlyEqual(current, remote))
                faderMasterParameter.setValueNotifyingHost(remote);
        }
    };

    // The wait after a pass, in slices: a transport event the audio thread
    // counted meanwhile is reported at once, no status request before it, to
    // the port that proved itself in the latest full pass. The stop request
    // ends the wait at once.
    auto lastEventReport = juce::Time::getMillisecondCounterHiRes() - eventReportSpacingMs;
    const auto waitForNextPass = [&]
    {
        const auto passEnd = juce::Time::getMillisecondCounterHiRes();

        while (! threadShouldExit())
        {
            const auto now = juce::Time::getMillisecondCounterHiRes();
            const auto passDue = passIntervalMs - (now - passEnd);
            if (passDue <= 0.0)
                return;

            auto slice = juce::jmin(eventPollMs, passDue);
            const auto eventPending = owner.transportEvents.load(std::memory_order_acquire) != reportedEvents;
            if (eventPending && token.isNotEmpty() && owner.bridgeVerified.load())
            {
                const auto reportDue = eventReportSpacingMs - (now - lastEventReport);
                if (reportDue <= 0.0)
                {
                    lastEventReport = now;
                    report(isSwitchOn(send.load()));
                    continue;
                }
                slice = juce::jmin(slice, reportDue);
            }

            wait(slice);
        }
    };

    while (! threadShouldExit())
    {
        controlApi::reapExitedBridges();

        const auto enabled = isSwitchOn(send.load());
        // The press is consumed on every pass, idle or not.
        const auto pressed = owner.controlRefreshRequested.exchange(false);
        const auto launchRequested = pressed || owner.audioSeenWhileSending.load();

        const auto tokenFile = controlApi::configDirectory().getChildFile(tokenFileName);

        if (enabled || wasEnabled || tokenFile.existsAsFile())
        {
            // The token goes only to a port that has just shown it holds it
            // already; a port that cannot is as good as no Bridge.
            const auto stored = controlApi::readTokenFile(tokenFile);
            const auto verified = stored.token.isNotEmpty() && controlApi::controlPortHoldsToken(stored.token, stored.nonce);
            owner.bridgeVerified.store(verified);
            token = verified ? stored.token : juce::String();

            juce::var statusReply;
            if (verified)
                statusReply = controlApi::request(statusPath, token, {});

            ConnectionState state; // empty link, not connected, no listeners

            if (controlApi::isJsonObject(statusReply))
            {
                report(enabled);
                state = controlApi::connectionFromStatus(statusReply);
            }
            else
            {
                state.status = controlApi::statusText::noBridge;

                if (enabled && launchRequested && ! bridgeLaunched && controlApi::startBridge())
                {
                    state.status = controlApi::statusText::startingBridge;
                    bridgeLaunched = true;
                }
            }

            const juce::ScopedLock lock(owner.connectionLock);
            owner.connectionState = state;
        }
        else
        {
            // No token file and nothing to send: what proved itself before
            // may be gone, and must prove itself again before audio goes.
            owner.bridgeVerified.store(false);
        }

        completedPasses.fetch_add(1);
        waitForNextPass();
        wasEnabled = enabled;
    }

    // Only to a port that proved itself in the latest full pass, and has not
    // lost its token file since.
    if (token.isNotEmpty() && owner.bridgeVerified.load())
        controlApi::request(reportPath, token, controlApi::shutdownNotice);

    controlApi::reapExitedBridges();
}
