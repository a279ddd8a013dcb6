// The window's construction, layout, background and teardown. What it does
// while open is in EditorRefresh.cpp and EditorSnapshot.cpp.
#include "editor/Editor.h"

#include "core/Parameters.h"

namespace
{
// The bounds below are laid out for this size: the left margin is 24, and the widest rows end at
// 24 + 572 = 596, leaving 24 on the right.
constexpr int editorWidth = 620;
constexpr int editorHeight = 408;

juce::Font fontOfHeight(float height) { return juce::Font(juce::FontOptions(height)); }

// Fixed bounds of every child, whatever size the editor is given.
namespace bounds
{
const juce::Rectangle<int> title { 24, 12, 280, 40 };
const juce::Rectangle<int> subtitle { 392, 21, 204, 25 };
// Rows that hold two components share the same right edge. Here the name ends at 389 and the
// button runs from 412 to 596; a change to one width has to leave room for its neighbour.
const juce::Rectangle<int> channelName { 24, 72, 365, 34 };
const juce::Rectangle<int> transmit { 412, 72, 184, 34 };
const juce::Rectangle<int> status { 24, 114, 420, 25 };
const juce::Rectangle<int> listeners { 447, 114, 149, 25 };
const juce::Rectangle<int> meters { 24, 149, 572, 70 };
const juce::Rectangle<int> link { 24, 237, 399, 34 };
const juce::Rectangle<int> copyLink { 437, 237, 159, 34 };
const juce::Rectangle<int> latencyCaption { 24, 283, 572, 22 };
const juce::Rectangle<int> latency { 24, 307, 572, 27 };
const juce::Rectangle<int> faderMaster { 24, 345, 572, 27 };
const juce::Rectangle<int> footer { 24, 378, 572, 19 };
} // namespace bounds
} // namespace

// The attachments are built in the initialiser list, after the controls they bind, and copy the
// current parameter values into them. The body then sets up appearance and handlers, and ends with
// the first refresh.
Editor::Editor(KelvoraProcessor& owner)
    : juce::AudioProcessorEditor(owner),
      processorRef(owner),
      sendAttachment(owner.parameters, parameterIds::send, transmitButton),
      latencyAttachment(owner.parameters, parameterIds::latency, latencySlider),
      faderMasterAttachment(owner.parameters, parameterIds::faderMaster, faderMasterToggle)
{
    // Runs resized() at once, before the children are added. That works because they are already
    // constructed members, and a component can take bounds without having a parent.
    setSize(editorWidth, editorHeight);

    // Stays raised for as long as the editor exists; the destructor lowers it. Relaxed order is
    // enough for a lone flag that publishes no other data.
    processorRef.metersActive.store(true, std::memory_order_relaxed);

    editorLookAndFeel.setColour(juce::TextButton::buttonColourId, juce::Colour(0xff15354f));
    editorLookAndFeel.setColour(juce::TextButton::buttonOnColourId, juce::Colour(0xff067bca));
    editorLookAndFeel.setColour(juce::Slider::thumbColourId, juce::Colour(0xff65ceff));
    editorLookAndFeel.setColour(juce::Slider::trackColourId, juce::Colour(0xff267cb3));
    editorLookAndFeel.setColour(juce::TextEditor::backgroundColourId, juce::Colour(0xff0c1928));
    editorLookAndFeel.setColour(juce::TextEditor::textColourId, juce::Colour(0xffd4e9ff));
    // Set on the editor alone: children without a look-and-feel of their own inherit it from their
    // parent.
    setLookAndFeel(&editorLookAndFeel);

    // A TextButton does not toggle by default. The attachment sends the toggle state to "send" on
    // a click, so without this a click would never switch transmission.
    transmitButton.setClickingTogglesState(true);

    // Also the z-order, first at the back.
    for (auto* child : std::initializer_list<juce::Component*> { &transmitButton, &copyLinkButton, &latencySlider,
                                                                 &faderMasterToggle, &titleLabel, &subtitleLabel,
                                                                 &channelNameLabel, &statusLabel, &linkLabel,
                                                                 &latencyCaptionLabel, &footerLabel, &listenersLabel,
                                                                 &meters })
        addAndMakeVisible(child);

    titleLabel.setText("Kelvora", juce::dontSendNotification);
    titleLabel.setFont(fontOfHeight(29.0f));
    titleLabel.setColour(juce::Label::textColourId, juce::Colour(0xff5fc6ff));

    subtitleLabel.setText("REMOTE AUDIO / 2.0", juce::dontSendNotification);
    subtitleLabel.setFont(fontOfHeight(11.0f));
    subtitleLabel.setColour(juce::Label::textColourId, juce::Colour(0xff7ba3c9));

    // A single click does nothing and a double click opens the in-place editor. The last false
    // means that losing focus commits the typed text instead of discarding it, so clicking
    // elsewhere also reaches channelNameEdited().
    channelNameLabel.setEditable(false, true, false);
    channelNameLabel.setFont(fontOfHeight(17.0f));
    channelNameLabel.setColour(juce::Label::backgroundColourId, juce::Colour(0xff11283d));
    channelNameLabel.onTextChange = [this] { channelNameEdited(); };
    channelNameLabel.setTooltip("Nome recebido da DAW. Duplo clique para personalizar apenas o nome transmitido.");

    statusLabel.setFont(fontOfHeight(12.0f));
    statusLabel.setColour(juce::Label::textColourId, juce::Colour(0xffa7c9e5));

    listenersLabel.setJustificationType(juce::Justification::centredRight);
    listenersLabel.setFont(fontOfHeight(12.0f));

    linkLabel.setFont(fontOfHeight(10.0f));
    linkLabel.setColour(juce::Label::backgroundColourId, juce::Colour(0xff081422));

    latencyCaptionLabel.setText("ALVO DE LATENCIA DO OUVINTE / minimo ate 2000 ms", juce::dontSendNotification);
    latencyCaptionLabel.setFont(fontOfHeight(10.0f));
    latencyCaptionLabel.setColour(juce::Label::textColourId, juce::Colour(0xff719dc6));

    footerLabel.setText("48 kHz stereo / Opus ou PCM por ouvinte / audio da DAW preservado", juce::dontSendNotification);
    footerLabel.setFont(fontOfHeight(10.0f));
    footerLabel.setColour(juce::Label::textColourId, juce::Colour(0xff7294b8));

    latencySlider.setSliderStyle(juce::Slider::LinearHorizontal);
    // The false leaves the value box editable, so a latency can be typed as well as dragged.
    latencySlider.setTextBoxStyle(juce::Slider::TextBoxRight, false, 86, 26);
    latencySlider.setTextValueSuffix(" ms");

    // Installed only now: the attachments' first update above must run no handler.
    transmitButton.onClick = [this] { transmitClicked(); };
    copyLinkButton.onClick = [this] { copyLinkClicked(); };

    // Ticks arrive through the message loop, so none can interrupt the rest of this constructor.
    startTimerHz(20);
    timerCallback();

    // Comes last because the image shows the editor as it stands: bounds from resized(), colours
    // and fonts from above, and live texts from the refresh.
    writeSnapshotIfAsked();
}

Editor::~Editor()
{
    // Stopped first, so that no refresh can run during teardown.
    stopTimer();
    processorRef.metersActive.store(false, std::memory_order_relaxed);
    // The look-and-feel is a member and is destroyed before the component base class, so the
    // editor must let go of it here.
    setLookAndFeel(nullptr);
}

void Editor::paint(juce::Graphics& g)
{
    // Fixed end points: the editor never changes size.
    g.setGradientFill(juce::ColourGradient(juce::Colour(0xff172d46), 0.0f, 0.0f, juce::Colour(0xff080f18),
                                           static_cast<float>(editorWidth), static_cast<float>(editorHeight), false));
    // Fills with the gradient just set, covering every pixel before the frame and divider are
    // drawn on top.
    g.fillAll();

    g.setColour(juce::Colour(0xff2e5372));
    // At 620 x 408 the frame measures 600 x 388, 10 pixels in from each edge.
    g.drawRoundedRectangle(getLocalBounds().toFloat().reduced(10.0f), 12.0f, 1.0f);

    // The divider between the title row and the channel-name row.
    g.setColour(juce::Colour(0xff2b83b9));
    // Spans x 24 to 596, like the rows, and y 54 to 56, below the title's bottom edge at 52.
    g.fillRoundedRectangle(24.0f, 54.0f, 572.0f, 2.0f, 1.0f);
}

// Setting the children's bounds is all that happens here, because the constructor's setSize()
// calls this before the rest of the setup has run.
void Editor::resized()
{
    titleLabel.setBounds(bounds::title);
    subtitleLabel.setBounds(bounds::subtitle);
    channelNameLabel.setBounds(bounds::channelName);
    transmitButton.setBounds(bounds::transmit);
    statusLabel.setBounds(bounds::status);
    listenersLabel.setBounds(bounds::listeners);
    meters.setBounds(bounds::meters);
    linkLabel.setBounds(bounds::link);
    copyLinkButton.setBounds(bounds::copyLink);
    latencyCaptionLabel.setBounds(bounds::latencyCaption);
    latencySlider.setBounds(bounds::latency);
    faderMasterToggle.setBounds(bounds::faderMaster);
    footerLabel.setBounds(bounds::footer);
}
