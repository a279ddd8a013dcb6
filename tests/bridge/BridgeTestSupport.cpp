#include "BridgeTestSupport.h"

#include "support/SealedEnvironment.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdio>
#include <thread>

TemporaryDirectory::TemporaryDirectory() : directory(SealedEnvironment::current().freshDirectory("bridge")) {}

TemporaryDirectory::~TemporaryDirectory() { directory.deleteRecursively(); }

BridgeWorld::BridgeWorld(const FakeBridge& bridge)
{
    environment.set("KELVORA_CONFIG_DIR", config.get().getFullPathName().toStdString());
    environment.set("KELVORA_CONTROL_PORT", std::to_string(bridge.port()));
    environment.set("KELVORA_RUNTIME_DIR", runtime.get().getFullPathName().toStdString());
    environment.unset("http_proxy");
}

void BridgeWorld::writeToken(const juce::String& token) const
{
    auto object = juce::DynamicObject::Ptr(new juce::DynamicObject());
    object->setProperty("token", token);
    writeTokenFile(juce::JSON::toString(juce::var(object.get())));
}

void BridgeWorld::writeTokenFile(const juce::String& content) const
{
    config.get().getChildFile("local-admin.json").replaceWithText(content);
}

std::string pluginIdOf(const KelvoraProcessor& processor)
{
    std::string id;
    for (auto byte : processor.instanceId)
    {
        char digits[3];
        std::snprintf(digits, sizeof(digits), "%02x", byte);
        id += digits;
    }
    return id;
}

void setParameter(KelvoraProcessor& processor, const char* id, float normalisedValue)
{
    processor.parameters.getParameter(id)->setValueNotifyingHost(normalisedValue);
}
