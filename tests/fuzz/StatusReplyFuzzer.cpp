// The reading of a status reply: its bytes as text, the bounded JSON parse,
// then the connection state derived from it, as the control loop does.
#include "FuzzEnvironment.h"
#include "bridge/BoundedJson.h"
#include "bridge/ControlMessages.h"
#include "bridge/ControlRequests.h"
#include "bridge/Utf8Text.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    prepareFuzzEnvironment();
    shutDownAtExit();
    limitStackToSecondaryThreadSize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A request never hands over more than this.
    if (size > controlApi::maxReplyBytes)
        return -1;

    const auto reply = controlApi::parseBoundedJson(controlApi::textOfMessage(data, size));
    if (controlApi::isJsonObject(reply))
    {
        const auto state = controlApi::connectionFromStatus(reply);
        if (state.listeners < -1 || state.listeners > 128)
            __builtin_trap();
    }
    return 0;
}
