// What the control loop tells the Bridge and how it reads the Bridge's status.
// Pure functions; called on the "Kelvora control" thread.
#pragma once

#include "core/KelvoraProcessor.h"

namespace controlApi
{
// The texts a pass can publish.
namespace statusText
{
inline const juce::String connectedPublic { "Conectado / servico publico" };
inline const juce::String connectedReady { "Conectado / pronto para compartilhar" };
inline const juce::String bridgeWithoutService { "Bridge ativo / servico publico indisponivel" };
inline const juce::String webRtcMissing { "WebRTC indisponivel / reinstale o pacote completo" };
inline const juce::String oldBridge { "Bridge antigo ativo / feche-o e reabra a DAW" };
inline const juce::String noBridge { "Bridge indisponivel / instale o pacote completo" };
inline const juce::String startingBridge { "Iniciando Bridge..." };
} // namespace statusText

// The Bridge version this plug-in speaks to.
inline const juce::String bridgeVersion { "0.3.0" };

// What an instance that ends posts: compact, 47 bytes, no "faderMaster" or "name".
inline const juce::String shutdownNotice { R"({"enabled":false,"present":false,"latencyMs":0})" };

// True for a JSON object only. var::isObject() also holds for arrays, and an
// array is no answer from the Bridge.
inline bool isJsonObject(const juce::var& value) { return value.getDynamicObject() != nullptr; }

// The report: "enabled", "present", "latencyMs", "faderMaster", "name", in
// that order, in the framework's multi-line JSON layout, and then, only when
// the host gave a position in the latest block, "playhead" (playheadObject).
juce::String reportText(bool enabled,
                        float latencyMs,
                        bool faderMaster,
                        const juce::String& name,
                        const std::optional<PlayheadPosition>& playhead = std::nullopt);

// The report's "playhead": "sequence", "playing", "looping", "samples",
// "seconds", "sampleRate", "ppq", "barStartPpq", "bar", "bpm", "numerator",
// "denominator", "loopStartPpq", "loopEndPpq", "jumps", in that order, each
// value that the position lacks left out.
juce::var playheadObject(const PlayheadPosition& position);

// The connection state that a status reply which is a JSON object stands for.
ConnectionState connectionFromStatus(const juce::var& statusReply);

// The reply's "listeners" clamped to 0..128, or -1 when it has none.
int clampedListeners(const juce::var& statusReply);
} // namespace controlApi
