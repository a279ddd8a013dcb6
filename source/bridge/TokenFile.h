// The bearer token that the Bridge leaves in "local-admin.json".
#pragma once

#include <juce_core/juce_core.h>

namespace controlApi
{
// The text form of the member "token" of the JSON object in tokenFile, or the
// empty text when the file is missing, unreadable, not a regular file once
// links are followed (a FIFO, a device, a directory), larger than
// maxReplyBytes, not a JSON object, has no "token", or when the token holds
// control characters (it goes into a header line). Returns at once whatever
// stands there. Control thread.
juce::String readToken(const juce::File& tokenFile);
} // namespace controlApi
