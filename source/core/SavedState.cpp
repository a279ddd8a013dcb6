// Saving and restoring the parameters and the channel name in the host's project.
#include "core/KelvoraProcessor.h"
#include "core/Parameters.h"

#include <cmath>

namespace
{
const juce::Identifier channelProperty { "channel" };
const juce::Identifier parameterType { "PARAM" };
const juce::Identifier idProperty { "id" };
const juce::Identifier valueProperty { "value" };
} // namespace

// A parameter that a restored tree does not mention, or gives no finite
// number, keeps its current value. Left alone, the value-tree state would
// reset it to its default, or take a NaN or an infinity into the parameter.
void KelvoraProcessor::keepMissingParameters(juce::ValueTree& state) const
{
    for (int i = state.getNumChildren(); --i >= 0;)
    {
        const auto entry = state.getChild(i);
        if (entry.hasType(parameterType) && ! std::isfinite(static_cast<double>(entry[valueProperty])))
            state.removeChild(i, nullptr);
    }

    for (auto* parameter : getParameters())
    {
        const auto* ranged = dynamic_cast<const juce::RangedAudioParameter*>(parameter);
        if (ranged == nullptr || state.getChildWithProperty(idProperty, ranged->paramID).isValid())
            continue;

        juce::ValueTree entry(parameterType);
        entry.setProperty(idProperty, ranged->paramID, nullptr);
        entry.setProperty(valueProperty, ranged->convertFrom0to1(ranged->getValue()), nullptr);
        state.appendChild(entry, nullptr);
    }
}

void KelvoraProcessor::getStateInformation(juce::MemoryBlock& destData)
{
    auto state = parameters.copyState();
    {
        const juce::ScopedLock lock(labelLock);
        state.setProperty(channelProperty, channelLabel, nullptr);
    }

    if (const auto xml = state.createXml())
        copyXmlToBinary(*xml, destData);
}

void KelvoraProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    const auto xml = getXmlFromBinary(data, sizeInBytes);
    if (xml == nullptr)
        return;

    auto state = juce::ValueTree::fromXml(*xml);
    if (! state.hasType(stateType))
        return;

    keepMissingParameters(state);
    parameters.replaceState(state);

    // A stored name is taken unchanged: an empty one stays empty.
    const juce::ScopedLock lock(labelLock);
    channelLabel = state.hasProperty(channelProperty) ? state[channelProperty].toString() : juce::String("Channel");
}
