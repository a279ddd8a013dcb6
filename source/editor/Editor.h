// The plug-in's window: a fixed 620 x 408 panel that mirrors the processor's
// state 20 times a second and carries the user's controls. Everything here
// runs on the message thread.
#pragma once

#include "core/KelvoraProcessor.h"
#include "editor/StereoMeters.h"

class Editor final : public juce::AudioProcessorEditor, private juce::Timer
{
public:
    explicit Editor(KelvoraProcessor& owner);
    ~Editor() override;

    void paint(juce::Graphics& g) override;
    void resized() override;

    // The refresh: called by the timer every 50 ms, and once at the end of
    // construction so the first frame is already filled in.
    void timerCallback() override;

private:
    // The user's three actions, installed as the components' handlers.
    void channelNameEdited();
    void transmitClicked();
    void copyLinkClicked();

    // Writes a PNG of the freshly built editor where "KELVORA_EDITOR_SNAPSHOT" says.
    void writeSnapshotIfAsked();

    // Destroyed in reverse order: the look-and-feel outlives every component
    // that draws with it, and the attachments go before their controls.
    KelvoraProcessor& processorRef;
    juce::LookAndFeel_V4 editorLookAndFeel;
    juce::TextButton transmitButton { "Ativar transmissao" };
    juce::TextButton copyLinkButton { "Copiar link" };
    juce::Slider latencySlider;
    juce::ToggleButton faderMasterToggle { "Fader Master / fixo e SOLO inicial no site" };
    juce::Label titleLabel;
    juce::Label subtitleLabel;
    juce::Label channelNameLabel;
    juce::Label statusLabel;
    juce::Label linkLabel;
    juce::Label latencyCaptionLabel;
    juce::Label footerLabel;
    juce::Label listenersLabel;
    StereoMeters meters;
    juce::AudioProcessorValueTreeState::ButtonAttachment sendAttachment;
    juce::AudioProcessorValueTreeState::SliderAttachment latencyAttachment;
    juce::AudioProcessorValueTreeState::ButtonAttachment faderMasterAttachment;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(Editor)
};
