// The window as built: size, children in their z-order at their fixed
// bounds, the fixed texts, and the controls showing the parameters at once.
#include "editor/EditorFixture.h"

#include "core/Parameters.h"

namespace
{
// Labels and buttons share no text getter in juce::Component, so the type is found by cast. Any
// other kind of child gives an empty string, which fails against a non-empty expected text.
juce::String textOf(juce::Component& child)
{
    if (auto* label = dynamic_cast<juce::Label*>(&child))
        return label->getText();
    if (auto* button = dynamic_cast<juce::Button*>(&child))
        return button->getButtonText();
    return {};
}
} // namespace

TEST_F(EditorTest, PlacesEveryChildAtItsFixedBoundsWhateverTheSize)
{
    // A fatal assertion inside a helper returns only from that helper. The wrapper stops the test
    // as well, before it uses an editor that failed to open.
    ASSERT_NO_FATAL_FAILURE(openEditor());
    EXPECT_EQ(editor->getWidth(), 620);
    EXPECT_EQ(editor->getHeight(), 408);
    EXPECT_FALSE(editor->isResizable());

    // z-order, back to front.
    const std::vector<juce::Rectangle<int>> expected {
        { 412, 72, 184, 34 },  { 437, 237, 159, 34 }, { 24, 307, 572, 27 }, { 24, 345, 572, 27 },
        { 24, 12, 280, 40 },   { 392, 21, 204, 25 },  { 24, 72, 365, 34 },  { 24, 114, 420, 25 },
        { 24, 237, 399, 34 },  { 24, 283, 572, 22 },  { 24, 378, 572, 19 }, { 447, 114, 149, 25 },
        { 24, 149, 572, 70 },
    };

    // The first size is the one the editor already has, so that pass checks the layout as built.
    // The last is smaller than the layout: child 0 starts at x 412, outside a width of 300, and
    // must still keep its bounds and stay visible.
    for (const auto size : { juce::Point<int>(620, 408), juce::Point<int>(900, 700), juce::Point<int>(300, 200) })
    {
        editor->setSize(size.x, size.y);
        for (int i = 0; i < editor->getNumChildComponents(); ++i)
        {
            auto* child = editor->getChildComponent(i);
            EXPECT_EQ(child->getBounds(), expected[static_cast<size_t>(i)]) << "child " << i << " at size " << size.toString();
            EXPECT_TRUE(child->isVisible()) << "child " << i;
        }
    }

    // No two children overlap.
    for (int i = 0; i < editor->getNumChildComponents(); ++i)
        for (int j = i + 1; j < editor->getNumChildComponents(); ++j)
            EXPECT_FALSE(expected[static_cast<size_t>(i)].intersects(expected[static_cast<size_t>(j)])) << i << " and " << j;
}

TEST_F(EditorTest, FixedTextsStayThroughRefreshes)
{
    ASSERT_NO_FATAL_FAILURE(openEditor());

    // Built after openEditor() because it copies the view's pointers. They are held as plain
    // components so labels and buttons fit in one list.
    const std::vector<std::pair<juce::Component*, juce::String>> fixedTexts {
        { view.title, "Kelvora" },
        { view.subtitle, "REMOTE AUDIO / 2.0" },
        { view.latencyCaption, "ALVO DE LATENCIA DO OUVINTE / minimo ate 2000 ms" },
        { view.footer, "48 kHz stereo / Opus ou PCM por ouvinte / audio da DAW preservado" },
        { view.copyLink, "Copiar link" },
        { view.faderMaster, "Fader Master / fixo e SOLO inicial no site" },
    };

    // Sending and connected is the state furthest from the one at opening, so the refresh rewrites
    // the variable texts while these must stay.
    setParameter(parameterIds::send, 1.0f);
    publish("Conectado", "https://listen.example/abc", true, 4);
    editor->timerCallback();

    for (const auto& [child, text] : fixedTexts)
        EXPECT_EQ(textOf(*child), text);

    EXPECT_EQ(view.channelName->getTooltip(),
              "Nome recebido da DAW. Duplo clique para personalizar apenas o nome transmitido.");
    EXPECT_TRUE(view.channelName->isEditableOnDoubleClick());
    EXPECT_FALSE(view.channelName->isEditableOnSingleClick());
    EXPECT_EQ(view.listeners->getJustificationType(), juce::Justification(juce::Justification::centredRight));
}

TEST_F(EditorTest, ControlsShowTheParametersFromTheFirstFrame)
{
    // Set before the editor exists, and no refresh is called by hand below, so opening alone must
    // bring the values into the controls.
    setParameter(parameterIds::latency, 500.0f);
    setParameter(parameterIds::faderMaster, 1.0f);
    ASSERT_NO_FATAL_FAILURE(openEditor());

    EXPECT_DOUBLE_EQ(view.latency->getValue(), 500.0);
    EXPECT_DOUBLE_EQ(view.latency->getMinimum(), 0.0);
    EXPECT_DOUBLE_EQ(view.latency->getMaximum(), 2000.0);
    EXPECT_TRUE(view.latency->getTextFromValue(500.0).endsWith(" ms"));
    EXPECT_TRUE(view.faderMaster->getToggleState());
    EXPECT_FALSE(view.transmit->getToggleState());

    // And the other way: the slider moves the parameter.
    view.latency->setValue(1230.0, juce::sendNotificationSync);
    // The synchronous notification has run the slider's listeners by now, so no message pumping is
    // needed. The raw value is in milliseconds, not normalised to 0..1.
    EXPECT_FLOAT_EQ(processor->parameters.getRawParameterValue(parameterIds::latency)->load(), 1230.0f);
}

TEST_F(EditorTest, MetersAreActiveExactlyWhileAnEditorExists)
{
    EXPECT_FALSE(processor->metersActive.load());
    ASSERT_NO_FATAL_FAILURE(openEditor());
    EXPECT_TRUE(processor->metersActive.load());
    closeEditor();
    // The processor outlives its editor, so closing has to clear the flag.
    EXPECT_FALSE(processor->metersActive.load());
}
