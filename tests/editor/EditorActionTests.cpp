// The user's actions: switching transmission on (by click or from the host)
// asks the control loop for an immediate pass, and copying the link puts it
// on the system clipboard only when there is one to copy.
#include "editor/EditorFixture.h"

#include "core/Parameters.h"

namespace
{
bool sendIsOn(KelvoraProcessor& processor)
{
    return isSwitchOn(processor.parameters.getRawParameterValue(parameterIds::send)->load());
}
} // namespace

TEST_F(EditorTest, ClickingTransmitOnSwitchesSendAndRequestsARefresh)
{
    ASSERT_NO_FATAL_FAILURE(openEditor());

    view.transmit->triggerClick();
    pumpMessages();
    EXPECT_TRUE(sendIsOn(*processor));
    EXPECT_TRUE(view.transmit->getToggleState());
    EXPECT_TRUE(processor->controlRefreshRequested.exchange(false));

    // Switching off changes the parameter and requests nothing.
    view.transmit->triggerClick();
    pumpMessages();
    EXPECT_FALSE(sendIsOn(*processor));
    EXPECT_FALSE(processor->controlRefreshRequested.load());
}

TEST_F(EditorTest, HostSwitchingSendOnRequestsARefreshAsAClickDoes)
{
    ASSERT_NO_FATAL_FAILURE(openEditor());

    setParameter(parameterIds::send, 1.0f);
    EXPECT_TRUE(view.transmit->getToggleState());
    EXPECT_TRUE(processor->controlRefreshRequested.exchange(false));

    setParameter(parameterIds::send, 0.0f);
    EXPECT_FALSE(view.transmit->getToggleState());
    EXPECT_FALSE(processor->controlRefreshRequested.load());
}

TEST_F(EditorTest, NoHandlerRunsWhileTheEditorIsBuilt)
{
    // "send" already on, and a name that the edit handler would trim.
    setParameter(parameterIds::send, 1.0f);
    processor->controlRefreshRequested.store(false);
    processor->updateTrackProperties({ juce::String("  Keys  "), std::nullopt });

    ASSERT_NO_FATAL_FAILURE(openEditor());
    EXPECT_TRUE(view.transmit->getToggleState());
    EXPECT_EQ(view.transmit->getButtonText(), "Desativar transmissao");
    EXPECT_FALSE(processor->controlRefreshRequested.load());

    const juce::ScopedLock lock(processor->labelLock);
    EXPECT_EQ(processor->channelLabel, "  Keys  ");
}

TEST_F(EditorTest, CopyLinkPutsTheLinkOnTheClipboardOnlyWhenConnected)
{
    const juce::String sentinel { "kelvora clipboard sentinel" };
    const juce::String link { "https://listen.example/room/b41d" };

    juce::SystemClipboard::copyTextToClipboard(sentinel);
    ASSERT_EQ(juce::SystemClipboard::getTextFromClipboard(), sentinel) << "this display's clipboard does not round-trip";

    ASSERT_NO_FATAL_FAILURE(openEditor());
    setParameter(parameterIds::send, 1.0f);

    // Disabled while there is no link: a click does nothing.
    publish("Conectado", "", true, 1);
    editor->timerCallback();
    ASSERT_FALSE(view.copyLink->isEnabled());
    view.copyLink->triggerClick();
    pumpMessages();
    EXPECT_EQ(juce::SystemClipboard::getTextFromClipboard(), sentinel);

    // The handler reads a fresh state: the connection dropped after the last
    // refresh enabled the button, so nothing is copied. Called directly, so
    // no timer refresh can disable the button first.
    publish("Conectado", link, true, 1);
    editor->timerCallback();
    ASSERT_TRUE(view.copyLink->isEnabled());
    publish("Bridge indisponivel / instale o pacote completo", link, false, 1);
    ASSERT_TRUE(view.copyLink->onClick != nullptr);
    view.copyLink->onClick();
    EXPECT_EQ(juce::SystemClipboard::getTextFromClipboard(), sentinel);

    // Connected with a link: copied.
    publish("Conectado", link, true, 1);
    view.copyLink->triggerClick();
    pumpMessages();
    EXPECT_EQ(juce::SystemClipboard::getTextFromClipboard(), link);
}
