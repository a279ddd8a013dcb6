// Reading "local-admin.json".
#include "bridge/TokenFile.h"

#include "bridge/ControlRequests.h"

namespace controlApi
{
juce::String readToken(const juce::File& tokenFile)
{
    if (tokenFile.getSize() > static_cast<juce::int64>(maxReplyBytes))
        return {};

    const auto content = parseBoundedJson(tokenFile.loadFileAsString());
    auto* object = content.getDynamicObject();
    if (object == nullptr)
        return {};

    const auto token = object->getProperty("token").toString();
    return isUsableToken(token) ? token : juce::String();
}
} // namespace controlApi
