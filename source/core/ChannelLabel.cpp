// The two live writers of the channel name: the user's edit and the host's
// track name. Whichever runs last decides it.
#include "core/KelvoraProcessor.h"

namespace
{
constexpr int maxEditedLabelLength = 63;
const juce::String defaultLabel { "Channel" };
} // namespace

void KelvoraProcessor::setChannelLabel(juce::String text)
{
    const juce::ScopedLock lock(labelLock);
    const auto label = text.trim().substring(0, maxEditedLabelLength);
    channelLabel = label.isEmpty() ? defaultLabel : label;
}

void KelvoraProcessor::updateTrackProperties(const TrackProperties& properties)
{
    if (! properties.name.has_value())
        return;

    // The host's name is taken as it is: no trimming, no length limit.
    const juce::ScopedLock lock(labelLock);
    channelLabel = properties.name->isEmpty() ? defaultLabel : *properties.name;
}
