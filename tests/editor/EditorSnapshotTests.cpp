// "KELVORA_EDITOR_SNAPSHOT": every new editor writes one PNG of itself there,
// and nothing happens when the variable is unset, empty or unusable.
#include "editor/EditorFixture.h"

namespace
{
int channelDistance(juce::Colour a, juce::Colour b)
{
    return std::max({ std::abs(a.getRed() - b.getRed()), std::abs(a.getGreen() - b.getGreen()),
                      std::abs(a.getBlue() - b.getBlue()) });
}

// The background gradient's colour under the centre of pixel (x, y).
juce::Colour backgroundAt(int x, int y)
{
    const juce::ColourGradient gradient(juce::Colour(0xff172d46), 0.0f, 0.0f, juce::Colour(0xff080f18), 620.0f, 408.0f, false);
    const auto px = static_cast<double>(x) + 0.5;
    const auto py = static_cast<double>(y) + 0.5;
    const auto position = (px * 620.0 + py * 408.0) / (620.0 * 620.0 + 408.0 * 408.0);
    return gradient.getColourAtPosition(position);
}

juce::MemoryBlock contentsOf(const juce::File& file)
{
    juce::MemoryBlock data;
    file.loadFileAsData(data);
    return data;
}
} // namespace

TEST_F(EditorTest, SnapshotIsOnePngOfTheWholeEditorInCreatedDirectories)
{
    const auto target = scratchDirectory.getChildFile("missing/deeper/editor.png");
    environment.set("KELVORA_EDITOR_SNAPSHOT", target.getFullPathName().toStdString());

    ASSERT_NO_FATAL_FAILURE(openEditor());
    EXPECT_TRUE(editor->isVisible());
    ASSERT_TRUE(target.existsAsFile());

    const auto image = juce::ImageFileFormat::loadFrom(target);
    ASSERT_TRUE(image.isValid());
    EXPECT_EQ(image.getWidth(), 620);
    EXPECT_EQ(image.getHeight(), 408);

    // Background gradient at the corners and in gaps between the children.
    for (const auto point : { juce::Point<int>(0, 0), juce::Point<int>(619, 407), juce::Point<int>(5, 300),
                              juce::Point<int>(400, 62), juce::Point<int>(615, 200), juce::Point<int>(300, 228) })
        EXPECT_LE(channelDistance(image.getPixelAt(point.x, point.y), backgroundAt(point.x, point.y)), 3)
            << point.toString();

    // The 1-pixel border straddles the pixel edge at 10 and 610: half border, half background.
    const juce::Colour border(0xff2e5372);
    for (const auto point : { juce::Point<int>(300, 9), juce::Point<int>(300, 10), juce::Point<int>(9, 200),
                              juce::Point<int>(610, 199), juce::Point<int>(300, 398) })
        EXPECT_LE(channelDistance(image.getPixelAt(point.x, point.y),
                                  backgroundAt(point.x, point.y).interpolatedWith(border, 0.5f)),
                  6)
            << point.toString();

    // The divider under the title row.
    for (const auto point : { juce::Point<int>(100, 54), juce::Point<int>(300, 55), juce::Point<int>(590, 54) })
        EXPECT_LE(channelDistance(image.getPixelAt(point.x, point.y), juce::Colour(0xff2b83b9)), 2) << point.toString();
    EXPECT_GT(channelDistance(image.getPixelAt(300, 57), juce::Colour(0xff2b83b9)), 40);

    // The children are in it: the meter panel sits where the meters are.
    EXPECT_LE(channelDistance(image.getPixelAt(30, 152), juce::Colour(0xff0a1420)), 2);
}

TEST_F(EditorTest, SnapshotReplacesALongerFileWithExactlyOneImage)
{
    const auto target = scratchDirectory.getChildFile("editor.png");
    ASSERT_TRUE(target.replaceWithData(juce::MemoryBlock(4 * 1024 * 1024, true).getData(), 4 * 1024 * 1024));
    environment.set("KELVORA_EDITOR_SNAPSHOT", target.getFullPathName().toStdString());

    ASSERT_NO_FATAL_FAILURE(openEditor());

    const auto data = contentsOf(target);
    ASSERT_GT(data.getSize(), 12u);
    ASSERT_LT(data.getSize(), 4u * 1024u * 1024u);

    // A PNG signature at the start, and the file ends right after the IEND chunk.
    const unsigned char signature[] { 0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a };
    const unsigned char iend[] { 0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82 };
    const auto* bytes = static_cast<const unsigned char*>(data.getData());
    EXPECT_EQ(std::memcmp(bytes, signature, sizeof(signature)), 0);
    EXPECT_EQ(std::memcmp(bytes + data.getSize() - sizeof(iend), iend, sizeof(iend)), 0);

    // A second editor writes it again, no longer.
    closeEditor();
    ASSERT_NO_FATAL_FAILURE(openEditor());
    EXPECT_EQ(contentsOf(target).getSize(), data.getSize());
    EXPECT_TRUE(juce::ImageFileFormat::loadFrom(target).isValid());
}

TEST_F(EditorTest, UnsetOrEmptyVariableWritesNothing)
{
    for (const auto& value : { std::optional<std::string>(), std::optional<std::string>("") })
    {
        if (value)
            environment.set("KELVORA_EDITOR_SNAPSHOT", *value);
        else
            environment.unset("KELVORA_EDITOR_SNAPSHOT");

        const auto before = scratchDirectory.findChildFiles(juce::File::findFilesAndDirectories, true).size();
        ASSERT_NO_FATAL_FAILURE(openEditor());
        EXPECT_FALSE(editor->isVisible());
        EXPECT_EQ(scratchDirectory.findChildFiles(juce::File::findFilesAndDirectories, true).size(), before);
        closeEditor();
    }
}

TEST_F(EditorTest, UnwritableSnapshotPathLeavesTheEditorWorking)
{
    // A regular file where a directory should be, and a directory where the file should be.
    const auto blocker = scratchDirectory.getChildFile("blocker");
    ASSERT_TRUE(blocker.replaceWithText("not a directory"));
    const auto directoryTarget = scratchDirectory.getChildFile("a-directory");
    ASSERT_TRUE(directoryTarget.createDirectory());

    for (const auto& target : { blocker.getChildFile("editor.png"), directoryTarget })
    {
        SCOPED_TRACE(target.getFullPathName());
        environment.set("KELVORA_EDITOR_SNAPSHOT", target.getFullPathName().toStdString());

        ASSERT_NO_FATAL_FAILURE(openEditor());
        EXPECT_FALSE(blocker.getChildFile("editor.png").exists());
        EXPECT_TRUE(directoryTarget.isDirectory());
        EXPECT_EQ(blocker.loadFileAsString(), "not a directory");

        processor->setChannelLabel("After snapshot");
        editor->timerCallback();
        EXPECT_EQ(view.channelName->getText(), "After snapshot");
        EXPECT_EQ(view.status->getText(), "Desativado / passthrough");
        closeEditor();
    }
}
