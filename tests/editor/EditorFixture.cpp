#include "editor/EditorFixture.h"

#include "core/Parameters.h"
#include "support/SealedEnvironment.h"

// JUCE's own step of its message loop. The plug-in is built without modal
// loops, so MessageManager offers no public way to run the loop for a while.
namespace juce::detail
{
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce::detail

namespace
{
template <typename ChildType>
ChildType* childAt(juce::Component& parent, int index)
{
    auto* child = dynamic_cast<ChildType*>(parent.getChildComponent(index));
    if (child == nullptr)
        ADD_FAILURE() << "child " << index << " is missing or of another type";
    return child;
}
} // namespace

EditorTest::EditorTest() : scratchDirectory(SealedEnvironment::current().freshDirectory("editor"))
{
    // The sealed environment leaves the control loop no token and no Bridge to start.
    environment.unset("KELVORA_EDITOR_SNAPSHOT");

    processor = std::make_unique<KelvoraProcessor>();

    // The tests publish the connection state and read the refresh request
    // themselves; a running control loop would race them for both.
    processor->controlThread.stopThread(3000);
}

EditorTest::~EditorTest()
{
    editor.reset();
    processor.reset();
    scratchDirectory.deleteRecursively();
}

void EditorTest::openEditor()
{
    editor = std::make_unique<Editor>(*processor);

    ASSERT_EQ(editor->getNumChildComponents(), 13);
    view.transmit = childAt<juce::TextButton>(*editor, 0);
    view.copyLink = childAt<juce::TextButton>(*editor, 1);
    view.latency = childAt<juce::Slider>(*editor, 2);
    view.faderMaster = childAt<juce::ToggleButton>(*editor, 3);
    view.title = childAt<juce::Label>(*editor, 4);
    view.subtitle = childAt<juce::Label>(*editor, 5);
    view.channelName = childAt<juce::Label>(*editor, 6);
    view.status = childAt<juce::Label>(*editor, 7);
    view.link = childAt<juce::Label>(*editor, 8);
    view.latencyCaption = childAt<juce::Label>(*editor, 9);
    view.footer = childAt<juce::Label>(*editor, 10);
    view.listeners = childAt<juce::Label>(*editor, 11);
    view.meters = childAt<StereoMeters>(*editor, 12);
    ASSERT_FALSE(HasFailure());
}

void EditorTest::closeEditor()
{
    editor.reset();
    view = {};
}

void EditorTest::publish(const juce::String& status, const juce::String& link, bool connected, int listeners)
{
    const juce::ScopedLock lock(processor->connectionLock);
    processor->connectionState = ConnectionState { status, link, connected, listeners };
}

void EditorTest::setParameter(const char* id, float plainValue)
{
    auto* parameter = processor->parameters.getParameter(id);
    ASSERT_NE(parameter, nullptr);
    parameter->setValueNotifyingHost(parameter->convertTo0to1(plainValue));
}

void EditorTest::processConstantBlock(float left, float right)
{
    juce::AudioBuffer<float> buffer(2, 256);
    juce::FloatVectorOperations::fill(buffer.getWritePointer(0), left, buffer.getNumSamples());
    juce::FloatVectorOperations::fill(buffer.getWritePointer(1), right, buffer.getNumSamples());
    juce::MidiBuffer midi;
    processor->processBlock(buffer, midi);
}

void EditorTest::pumpMessages()
{
    // Everything already posted runs; a bound keeps a message that reposts
    // itself from spinning forever.
    for (int i = 0; i < 1000 && juce::detail::dispatchNextMessageOnSystemQueue(true); ++i)
    {
    }
}
