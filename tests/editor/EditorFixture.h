// A real processor and a real editor on the test's message thread, with the
// editor's children reached the way a user sees them: by their place in the
// window's z-order.
#pragma once

#include "core/KelvoraProcessor.h"
#include "editor/Editor.h"
#include "support/Environment.h"

#include <gtest/gtest.h>

// The editor's children, in z-order, back to front.
struct EditorView
{
    juce::TextButton* transmit = nullptr;
    juce::TextButton* copyLink = nullptr;
    juce::Slider* latency = nullptr;
    juce::ToggleButton* faderMaster = nullptr;
    juce::Label* title = nullptr;
    juce::Label* subtitle = nullptr;
    juce::Label* channelName = nullptr;
    juce::Label* status = nullptr;
    juce::Label* link = nullptr;
    juce::Label* latencyCaption = nullptr;
    juce::Label* footer = nullptr;
    juce::Label* listeners = nullptr;
    StereoMeters* meters = nullptr;
};

class EditorTest : public testing::Test
{
protected:
    EditorTest();
    ~EditorTest() override;

    // Builds the editor and finds its children; fails the test if the window
    // does not hold the thirteen children in their order.
    void openEditor();
    void closeEditor();

    // What the control loop would publish.
    void publish(const juce::String& status, const juce::String& link, bool connected, int listeners);

    // Changes a parameter the way a host does, notifying its listeners.
    void setParameter(const char* id, float plainValue);

    // Feeds one block with these constant magnitudes through processBlock.
    void processConstantBlock(float left, float right);

    // Lets posted messages (asynchronous clicks, key commands) run.
    static void pumpMessages();

    ScopedEnvironment environment;
    juce::File scratchDirectory;
    std::unique_ptr<KelvoraProcessor> processor;
    std::unique_ptr<Editor> editor;
    EditorView view;
};
