// The PNG image that every new editor writes of itself when
// "KELVORA_EDITOR_SNAPSHOT" names a file. Failures are silent: the editor
// opens normally whatever happens to the file.
#include "editor/Editor.h"

void Editor::writeSnapshotIfAsked()
{
    const auto path = juce::SystemStats::getEnvironmentVariable("KELVORA_EDITOR_SNAPSHOT", {});
    if (path.isEmpty())
        return;

    setVisible(true);

    // Resolved against the working directory, so a relative path works too.
    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile(path);
    file.getParentDirectory().createDirectory();

    juce::FileOutputStream stream(file, 16384);

    // The stream opens at the end of an existing file: start again from
    // byte 0 and drop the rest, so the file holds exactly one image.
    stream.setPosition(0);
    stream.truncate();

    if (stream.openedOk())
    {
        const auto image = createComponentSnapshot(getLocalBounds(), true, 1.0f);
        juce::PNGImageFormat().writeImageToStream(image, stream);
    }
}
