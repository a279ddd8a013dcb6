// Construction, destruction, identity and the bus rule of the processor.
#include "core/KelvoraProcessor.h"

#include "core/Parameters.h"
#include "editor/Editor.h"

#include <cstring>

// Members are built in the order the header declares them, so parameters exists before sendValue
// binds to a value inside it. Both threads start only in the body, when every member is ready.
KelvoraProcessor::KelvoraProcessor()
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), true)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      juce::Thread("Kelvora network"),
      parameters(*this, nullptr, stateType, createParameterLayout()),
      controlThread(*this),
      sendValue(*parameters.getRawParameterValue(parameterIds::send))
{
    // The id must be in place before the control thread starts: its run() builds the report path
    // from instanceId once, at its beginning.
    const juce::Uuid uuid;
    std::memcpy(instanceId.data(), uuid.getRawData(), instanceId.size());

    startThread();
    controlThread.startThread();
}

// Each stopThread() signals its loop and waits up to 3000 ms for it to end; the control loop may
// spend part of that on its shutdown notice, which can block for 800.
KelvoraProcessor::~KelvoraProcessor()
{
    // Both loops use members: they must have ended before any member goes.
    controlThread.stopThread(3000);
    stopThread(3000);
}

const juce::String KelvoraProcessor::getName() const { return "Kelvora"; }

void KelvoraProcessor::releaseResources() {}

double KelvoraProcessor::getTailLengthSeconds() const { return 0.0; }

bool KelvoraProcessor::acceptsMidi() const { return false; }

bool KelvoraProcessor::producesMidi() const { return false; }

juce::AudioProcessorEditor* KelvoraProcessor::createEditor() { return new Editor(*this); }

bool KelvoraProcessor::hasEditor() const { return true; }

int KelvoraProcessor::getNumPrograms() { return 1; }

int KelvoraProcessor::getCurrentProgram() { return 0; }

void KelvoraProcessor::setCurrentProgram(int) {}

// VST3 hosts list this single program, and a program without a name fails
// the format's validation.
const juce::String KelvoraProcessor::getProgramName(int) { return "Default"; }

void KelvoraProcessor::changeProgramName(int, const juce::String&) {}

// Mono to mono and stereo to stereo pass; mono to stereo, or a disabled main bus, is refused.
bool KelvoraProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    const auto input = layouts.getMainInputChannelSet();
    const auto output = layouts.getMainOutputChannelSet();

    const auto inputSupported = input == juce::AudioChannelSet::stereo() || input == juce::AudioChannelSet::mono();
    return inputSupported && output == input;
}

// The copy is made under the lock the control loop publishes under, so status and link come from
// the same pass.
ConnectionState KelvoraProcessor::connection() const
{
    const juce::ScopedLock lock(connectionLock);
    return connectionState;
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new KelvoraProcessor(); }
