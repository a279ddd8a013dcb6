// Saving and restoring the parameters and the channel name in the host's project.
#include "core/KelvoraProcessor.h"
#include "core/Parameters.h"
#include "core/StateXmlShape.h"
#include "bridge/Utf8Text.h"

#include <algorithm>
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

namespace
{
// The framework's state block: "VC2!", the text's length as a 32-bit
// little-endian number, then the XML as UTF-8. Read here rather than with
// getXmlFromBinary, which hands malformed UTF-8 to the XML parser, and that
// parser then reads past the end of its text, or loops for ever on some
// malformed documents: a damaged project must never take the DAW down.
std::unique_ptr<juce::XmlElement> xmlOfStateBlock(const void* data, int sizeInBytes)
{
    constexpr juce::uint32 magic = 0x21324356;
    if (data == nullptr || sizeInBytes <= 8 || juce::ByteOrder::littleEndianInt(data) != magic)
        return {};

    const auto* text = static_cast<const char*>(data) + 8;
    const auto length = std::min(static_cast<size_t>(sizeInBytes - 8),
                                 static_cast<size_t>(juce::ByteOrder::littleEndianInt(static_cast<const char*>(data) + 4)));
    const auto xmlText = controlApi::textOfMessage(text, length);
    if (xmlText.isEmpty() || ! savedState::hasSimpleXmlShape({ text, length }))
        return {};

    return juce::parseXML(xmlText);
}
} // namespace

void KelvoraProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    const auto xml = xmlOfStateBlock(data, sizeInBytes);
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
