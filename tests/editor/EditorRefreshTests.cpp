// The 20 Hz refresh: texts from "send" and the published state, the channel
// name left alone while it is edited, and the meter ballistics.
#include "editor/EditorFixture.h"

#include "core/Parameters.h"

namespace
{
const juce::String linkHint { "Ative para compartilhar o link privado" };
const juce::String someLink { "https://listen.example/room/7f3a" };

struct RefreshCase
{
    const char* name;
    bool send;
    ConnectionState published;
    juce::String transmitText, statusText, linkText;
    bool copyEnabled;
    juce::String listenersText;
};

const std::vector<RefreshCase> refreshCases {
    { "off, connected", false, { "Conectado", someLink, true, 3 },
      "Ativar transmissao", "Desativado / passthrough", linkHint, false, "OUVINTES / 3" },
    { "off, initial state", false, {},
      "Ativar transmissao", "Desativado / passthrough", linkHint, false, "OUVINTES / 0" },
    { "on, connected", true, { "Conectado", someLink, true, 3 },
      "Desativar transmissao", "Conectado", someLink, true, "OUVINTES / 3" },
    { "on, connected, no count", true, { "Conectado", someLink, true, -1 },
      "Desativar transmissao", "Conectado", someLink, true, "OUVINTES / --" },
    { "on, connected, nobody", true, { "Conectado", someLink, true, 0 },
      "Desativar transmissao", "Conectado", someLink, true, "OUVINTES / 0" },
    { "on, connected, no link yet", true, { "Aguardando link", "", true, 2 },
      "Desativar transmissao", "Aguardando link", "", false, "OUVINTES / 2" },
    { "on, not connected", true, { "Bridge indisponivel / instale o pacote completo", someLink, false, 5 },
      "Desativar transmissao", "Bridge indisponivel / instale o pacote completo", linkHint, false, "OUVINTES / 0" },
};
} // namespace

TEST_F(EditorTest, RefreshMirrorsSendAndThePublishedState)
{
    ASSERT_NO_FATAL_FAILURE(openEditor());

    // Every case after every other, so a text left over from the previous
    // state shows up as a failure.
    for (int round = 0; round < 2; ++round)
    {
        for (const auto& c : refreshCases)
        {
            SCOPED_TRACE(c.name);
            setParameter(parameterIds::send, c.send ? 1.0f : 0.0f);
            publish(c.published.status, c.published.link, c.published.connected, c.published.listeners);
            editor->timerCallback();

            EXPECT_EQ(view.transmit->getButtonText(), c.transmitText);
            EXPECT_EQ(view.transmit->getToggleState(), c.send);
            EXPECT_EQ(view.status->getText(), c.statusText);
            EXPECT_EQ(view.link->getText(), c.linkText);
            EXPECT_EQ(view.copyLink->isEnabled(), c.copyEnabled);
            EXPECT_EQ(view.listeners->getText(), c.listenersText);
        }
    }
}

TEST_F(EditorTest, FirstFrameIsFilledByTheConstructor)
{
    {
        ASSERT_NO_FATAL_FAILURE(openEditor());
        EXPECT_EQ(view.transmit->getButtonText(), "Ativar transmissao");
        EXPECT_EQ(view.status->getText(), "Desativado / passthrough");
        EXPECT_EQ(view.link->getText(), linkHint);
        EXPECT_EQ(view.listeners->getText(), "OUVINTES / 0");
        EXPECT_EQ(view.channelName->getText(), "Channel");
        EXPECT_FALSE(view.copyLink->isEnabled());
        closeEditor();
    }

    setParameter(parameterIds::send, 1.0f);
    publish("Conectado", someLink, true, 2);
    ASSERT_NO_FATAL_FAILURE(openEditor());
    EXPECT_EQ(view.transmit->getButtonText(), "Desativar transmissao");
    EXPECT_TRUE(view.transmit->getToggleState());
    EXPECT_EQ(view.link->getText(), someLink);
    EXPECT_EQ(view.listeners->getText(), "OUVINTES / 2");
    EXPECT_TRUE(view.copyLink->isEnabled());
}

TEST_F(EditorTest, ButtonTextFollowsTheParameterNotTheToggleState)
{
    ASSERT_NO_FATAL_FAILURE(openEditor());

    // A toggle state that disagrees with "send" (the attachment is bypassed).
    view.transmit->setToggleState(true, juce::dontSendNotification);
    editor->timerCallback();
    EXPECT_EQ(view.transmit->getButtonText(), "Ativar transmissao");
    EXPECT_FALSE(view.copyLink->isEnabled());
}

TEST_F(EditorTest, ChannelNameIsLeftAloneWhileEditedAndShowsTheStoredFormAfter)
{
    ASSERT_NO_FATAL_FAILURE(openEditor());

    processor->updateTrackProperties({ juce::String("Drums"), std::nullopt });
    editor->timerCallback();
    EXPECT_EQ(view.channelName->getText(), "Drums");

    view.channelName->showEditor();
    auto* textEditor = view.channelName->getCurrentTextEditor();
    ASSERT_NE(textEditor, nullptr);
    textEditor->setText("  Vocal lead  ", false);

    // The host renames the track while the user types: the refresh must not
    // close the in-place editor nor touch its text.
    processor->updateTrackProperties({ juce::String("Bass"), std::nullopt });
    editor->timerCallback();
    ASSERT_TRUE(view.channelName->isBeingEdited());
    EXPECT_EQ(view.channelName->getText(true), "  Vocal lead  ");
    EXPECT_EQ(view.channelName->getText(false), "Drums");

    // Return commits: the processor stores the trimmed form, the refresh shows it.
    textEditor->keyPressed(juce::KeyPress(juce::KeyPress::returnKey));
    pumpMessages();
    ASSERT_FALSE(view.channelName->isBeingEdited());
    {
        const juce::ScopedLock lock(processor->labelLock);
        EXPECT_EQ(processor->channelLabel, "Vocal lead");
    }
    editor->timerCallback();
    EXPECT_EQ(view.channelName->getText(), "Vocal lead");

    // Spaces only: the label shows "Channel" at the next refresh.
    view.channelName->showEditor();
    textEditor = view.channelName->getCurrentTextEditor();
    ASSERT_NE(textEditor, nullptr);
    textEditor->setText("     ", false);
    textEditor->keyPressed(juce::KeyPress(juce::KeyPress::returnKey));
    pumpMessages();
    editor->timerCallback();
    EXPECT_EQ(view.channelName->getText(), "Channel");

    // Escape abandons the edit: nothing reaches the processor.
    view.channelName->showEditor();
    textEditor = view.channelName->getCurrentTextEditor();
    ASSERT_NE(textEditor, nullptr);
    textEditor->setText("Discarded", false);
    textEditor->keyPressed(juce::KeyPress(juce::KeyPress::escapeKey));
    pumpMessages();
    editor->timerCallback();
    EXPECT_EQ(view.channelName->getText(), "Channel");
}

TEST_F(EditorTest, RefreshTextsDoNotCountAsEdits)
{
    ASSERT_NO_FATAL_FAILURE(openEditor());

    // A host name the user's edit rules would trim: the refresh shows it
    // unchanged, and showing it must not feed it back through the handler.
    processor->updateTrackProperties({ juce::String("  Room mic  "), std::nullopt });
    editor->timerCallback();
    EXPECT_EQ(view.channelName->getText(), "  Room mic  ");
    const juce::ScopedLock lock(processor->labelLock);
    EXPECT_EQ(processor->channelLabel, "  Room mic  ");
}

TEST_F(EditorTest, MetersFollowPeaksAndFallBackByPointEightTwoPerRefresh)
{
    ASSERT_NO_FATAL_FAILURE(openEditor());
    EXPECT_FLOAT_EQ(view.meters->leftLevel, 0.0f);
    EXPECT_FLOAT_EQ(view.meters->rightLevel, 0.0f);

    // A constant input holds the level.
    for (int i = 0; i < 3; ++i)
    {
        processConstantBlock(1.0f, 0.5f);
        editor->timerCallback();
        EXPECT_FLOAT_EQ(view.meters->leftLevel, 1.0f);
        EXPECT_FLOAT_EQ(view.meters->rightLevel, 0.5f);
    }

    // The input stops: one decay step per refresh, each side on its own.
    const float expectedLeft[] { 0.82f, 0.6724f, 0.551368f };
    const float expectedRight[] { 0.41f, 0.3362f, 0.275684f };
    for (size_t i = 0; i < 3; ++i)
    {
        editor->timerCallback();
        EXPECT_NEAR(view.meters->leftLevel, expectedLeft[i], 1.0e-6f) << "refresh " << i;
        EXPECT_NEAR(view.meters->rightLevel, expectedRight[i], 1.0e-6f) << "refresh " << i;
    }

    // A fresh peak above the decayed level replaces it; one below does not.
    processConstantBlock(0.9f, 0.1f);
    editor->timerCallback();
    EXPECT_FLOAT_EQ(view.meters->leftLevel, 0.9f);
    EXPECT_NEAR(view.meters->rightLevel, 0.275684f * 0.82f, 1.0e-6f);

    // Each refresh took the peaks and reset them.
    EXPECT_EQ(processor->peakLeft.load(), 0.0f);
    EXPECT_EQ(processor->peakRight.load(), 0.0f);
}

TEST_F(EditorTest, PeaksRaisedWhileNoEditorIsOpenAreNotMeasured)
{
    processConstantBlock(0.7f, 0.7f);
    ASSERT_NO_FATAL_FAILURE(openEditor());
    EXPECT_FLOAT_EQ(view.meters->leftLevel, 0.0f);

    // Raised after the last refresh of a closed editor: the next editor's first refresh takes them.
    processConstantBlock(0.6f, 0.3f);
    closeEditor();
    ASSERT_NO_FATAL_FAILURE(openEditor());
    EXPECT_FLOAT_EQ(view.meters->leftLevel, 0.6f);
    EXPECT_FLOAT_EQ(view.meters->rightLevel, 0.3f);
}
