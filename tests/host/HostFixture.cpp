/*
 * Locates, scans and instantiates the built plug-in, and decodes the state a host saved for it.
 * Everything starts from the module path compiled in as KELVORA_VST3_MODULE; each instance is
 * created from a new scan of the bundle around it. A failed scan, creation or parameter lookup
 * records a test failure and still returns an empty or null value, so callers must check it. The
 * state decoder returns null without recording one.
 */
#include "host/HostFixture.h"

juce::File kelvoraModuleBinary() { return juce::File(KELVORA_VST3_MODULE); }

// Climbs three levels: from Kelvora.vst3/Contents/x86_64-linux/Kelvora.so to the architecture
// folder, to Contents, to the bundle.
juce::File kelvoraBundle() { return kelvoraModuleBinary().getParentDirectory().getParentDirectory().getParentDirectory(); }

juce::PluginDescription scanKelvora()
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile(found, kelvoraBundle().getFullPathName());
    if (found.size() != 1)
    {
        ADD_FAILURE() << "scan found " << found.size() << " plug-ins in " << kelvoraBundle().getFullPathName();
        return {};
    }
    return *found[0];
}

std::unique_ptr<juce::AudioPluginInstance> createKelvora(double sampleRate, int blockSize)
{
    juce::VST3PluginFormat format;
    juce::String error;
    auto instance = format.createInstanceFromDescription(scanKelvora(), sampleRate, blockSize, error);
    if (instance == nullptr)
        ADD_FAILURE() << "could not instantiate: " << error;
    return instance;
}

juce::AudioProcessorParameter* parameterNamed(juce::AudioPluginInstance& instance, const juce::String& name)
{
    for (auto* param : instance.getParameters())
        if (param->getName(100) == name)
            return param;

    ADD_FAILURE() << "no parameter named " << name;
    return nullptr;
}

std::unique_ptr<juce::XmlElement> componentStateXml(const juce::MemoryBlock& hostState)
{
    const auto outer = juce::AudioProcessor::getXmlFromBinary(hostState.getData(), static_cast<int>(hostState.getSize()));
    if (outer == nullptr || outer->getChildByName("IComponent") == nullptr)
        return nullptr;

    juce::MemoryBlock component;
    // The component's state is base64 text inside the host's XML, and itself holds XML in JUCE's
    // binary wrapping, hence the second decoding.
    component.fromBase64Encoding(outer->getChildByName("IComponent")->getAllSubText());
    return juce::AudioProcessor::getXmlFromBinary(component.getData(), static_cast<int>(component.getSize()));
}
