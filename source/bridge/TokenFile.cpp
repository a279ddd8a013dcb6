// Reading "local-admin.json". Whoever can write the configuration directory
// can put anything under that name: a FIFO (whose open() blocks until a
// writer comes), a link to a device that never ends, a huge file. Only a
// regular file is read, opened without blocking, and never beyond the bound.
#include "bridge/TokenFile.h"

#include "bridge/BoundedJson.h"
#include "bridge/ControlRequests.h"
#include "bridge/Utf8Text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace controlApi
{
namespace
{
class ScopedDescriptor final
{
public:
    explicit ScopedDescriptor(int descriptorToOwn) : descriptor(descriptorToOwn) {}
    ~ScopedDescriptor()
    {
        if (descriptor >= 0)
            ::close(descriptor);
    }

    int get() const { return descriptor; }

private:
    int descriptor;

    JUCE_DECLARE_NON_COPYABLE(ScopedDescriptor)
};

bool isRegular(const struct stat& info) { return S_ISREG(info.st_mode); }

// The bytes of a regular file (links followed) of at most maxBytes; nothing
// for any other kind of file, a larger one, or one that cannot be read.
std::optional<juce::MemoryBlock> readSmallRegularFile(const juce::File& file, size_t maxBytes)
{
    const auto path = file.getFullPathName();

    // Checked before opening, so that no device is ever opened (some act on
    // open), and again on the open descriptor, in case the name was swapped
    // in between; O_NONBLOCK keeps open() of a swapped-in FIFO from waiting.
    struct stat info {};
    if (::stat(path.toRawUTF8(), &info) != 0 || ! isRegular(info))
        return {};

    const ScopedDescriptor descriptor(::open(path.toRawUTF8(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (descriptor.get() < 0 || ::fstat(descriptor.get(), &info) != 0 || ! isRegular(info))
        return {};

    // One byte beyond the bound tells a file that is too large.
    juce::MemoryBlock content(maxBytes + 1);
    size_t filled = 0;

    while (filled < content.getSize())
    {
        const auto count = ::read(descriptor.get(), static_cast<char*>(content.getData()) + filled, content.getSize() - filled);
        if (count == 0)
            break;
        if (count < 0)
        {
            if (errno == EINTR)
                continue;
            return {};
        }
        filled += static_cast<size_t>(count);
    }

    if (filled > maxBytes)
        return {};

    content.setSize(filled);
    return content;
}
} // namespace

juce::String readToken(const juce::File& tokenFile)
{
    return readTokenFile(tokenFile).token;
}

StoredToken readTokenFile(const juce::File& tokenFile)
{
    const auto bytes = readSmallRegularFile(tokenFile, maxReplyBytes);
    if (! bytes.has_value())
        return {};

    const auto content = parseBoundedJson(textOfMessage(bytes->getData(), bytes->getSize()));
    auto* object = content.getDynamicObject();
    if (object == nullptr)
        return {};

    const auto token = object->getProperty("token").toString();
    if (! isUsableToken(token))
        return {};

    return { token, object->getProperty("nonce").toString() };
}

bool isUsableToken(const juce::String& token)
{
    for (auto c : token)
        if (c < 0x20 || c == 0x7f)
            return false;

    return true;
}
} // namespace controlApi
