/*
 * Resolves the audio port by range-checking the parsed number, so text without leading digits
 * reads as 0 and gives 49160.
 */
#include "streaming/AudioPort.h"

int audioPortFromText(const juce::String& text)
{
    const auto port = text.getIntValue();
    return port >= 1 && port <= 65535 ? port : defaultAudioPort;
}

int configuredAudioPort()
{
    return audioPortFromText(juce::SystemStats::getEnvironmentVariable("KELVORA_UDP_PORT", juce::String(defaultAudioPort)));
}
