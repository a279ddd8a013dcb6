// Loads the built Kelvora.vst3 through JUCE's VST3 hosting, as a DAW would.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

// The bundle built alongside these tests, and the module binary inside it.
juce::File kelvoraBundle();
juce::File kelvoraModuleBinary();

// The plug-in's description, as a host's scan finds it.
juce::PluginDescription scanKelvora();

// A fresh instance, created synchronously on the message thread.
std::unique_ptr<juce::AudioPluginInstance> createKelvora(double sampleRate = 48000.0, int blockSize = 512);

// The hosted parameter with this name; fails the test if there is none.
juce::AudioProcessorParameter* parameterNamed(juce::AudioPluginInstance& instance, const juce::String& name);

// The component state inside a JUCE host's saved state, decoded to the plug-in's own XML.
std::unique_ptr<juce::XmlElement> componentStateXml(const juce::MemoryBlock& hostState);
