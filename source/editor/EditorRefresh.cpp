// The editor's 20 Hz refresh and the user's three actions. Message thread
// only; the shared state is reached through copies taken under the
// processor's locks and through atomics, never both locks at once.
#include "editor/Editor.h"

#include "core/Parameters.h"

namespace
{
constexpr float meterDecayPerRefresh = 0.82f;

juce::String listenersText(const ConnectionState& state)
{
    if (! state.connected)
        return "OUVINTES / 0";

    if (state.listeners < 0)
        return "OUVINTES / --";

    return "OUVINTES / " + juce::String(state.listeners);
}

// The new displayed level: the decayed old one, unless the fresh peak is higher.
float fallBack(float displayed, float peak) noexcept
{
    const auto decayed = displayed * meterDecayPerRefresh;
    return decayed > peak ? decayed : peak;
}
} // namespace

void Editor::timerCallback()
{
    const auto state = processorRef.connection();
    const auto transmitting = isSwitchOn(processorRef.parameters.getRawParameterValue(parameterIds::send)->load());

    // The text follows the parameter, not the button's toggle state.
    transmitButton.setButtonText(transmitting ? "Desativar transmissao" : "Ativar transmissao");

    // Setting the text would close an open in-place editor and lose the typing.
    if (! channelNameLabel.isBeingEdited())
    {
        juce::String label;
        {
            const juce::ScopedLock lock(processorRef.labelLock);
            label = processorRef.channelLabel;
        }
        channelNameLabel.setText(label, juce::dontSendNotification);
    }

    statusLabel.setText(transmitting ? state.status : juce::String("Desativado / passthrough"), juce::dontSendNotification);

    const auto linkShown = transmitting && state.connected;
    linkLabel.setText(linkShown ? state.link : juce::String("Ative para compartilhar o link privado"),
                      juce::dontSendNotification);
    copyLinkButton.setEnabled(linkShown && state.link.isNotEmpty());

    listenersLabel.setText(listenersText(state), juce::dontSendNotification);

    // The audio thread keeps the highest magnitude since the last exchange.
    const auto leftPeak = processorRef.peakLeft.exchange(0.0f, std::memory_order_relaxed);
    const auto rightPeak = processorRef.peakRight.exchange(0.0f, std::memory_order_relaxed);
    meters.leftLevel = fallBack(meters.leftLevel, leftPeak);
    meters.rightLevel = fallBack(meters.rightLevel, rightPeak);
    meters.repaint();
}

void Editor::channelNameEdited()
{
    // The label's own committed text; the processor trims, limits and falls
    // back to "Channel", and the next refresh shows the stored form.
    processorRef.setChannelLabel(channelNameLabel.getText(false));
}

void Editor::transmitClicked()
{
    // The attachment has already changed "send". This also runs when the
    // attachment follows a change made by the host, so any switch-on asks the
    // control loop for an immediate pass.
    if (transmitButton.getToggleState())
        processorRef.controlRefreshRequested.store(true, std::memory_order_release);
}

void Editor::copyLinkClicked()
{
    const auto state = processorRef.connection();

    if (state.connected && state.link.isNotEmpty())
        juce::SystemClipboard::copyTextToClipboard(state.link);
}
