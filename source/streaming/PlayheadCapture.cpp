// The host's play head, read once per block on the audio thread: the
// position at the block's first frame goes to the control loop together with
// the packet sequence of that frame, and a block that does not go on from
// the one before counts as a transport event. No locks, no allocation, no
// system calls: the host's getPosition() is the only call out.
#include "core/KelvoraProcessor.h"

void KelvoraProcessor::capturePlayhead(int frames) noexcept
{
    std::optional<PlayheadPosition> current;
    if (auto* head = getPlayHead())
        if (const auto info = head->getPosition())
            current = playhead::fromHost(*info, packetSequence, streamSampleRate.load(std::memory_order_acquire));

    if (current.has_value())
    {
        if (previousPosition.has_value() && playhead::isTransportEvent(*previousPosition, previousFrames, *current))
            ++eventsCounted;
        current->jumps = eventsCounted;
    }

    // The snapshot first: whoever sees the counter change finds a position
    // at least as new.
    playhead.publish(current);
    transportEvents.store(eventsCounted, std::memory_order_release);

    previousPosition = current;
    previousFrames = frames;
}
