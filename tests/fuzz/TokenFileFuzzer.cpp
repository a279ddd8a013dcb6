// readToken() on a real "local-admin.json" holding any bytes.
#include "FuzzEnvironment.h"
#include "bridge/ControlRequests.h"
#include "bridge/TokenFile.h"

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
    const auto file = fuzzConfigDirectory().getChildFile("local-admin.json");
    if (! file.replaceWithData(data, size))
        __builtin_trap();

    const auto token = controlApi::readToken(file);

    // Whatever is read must be fit for a header line, and only a file
    // within the bound gives one.
    if (token.isNotEmpty() && (! controlApi::isUsableToken(token) || size > controlApi::maxReplyBytes))
        __builtin_trap();
    return 0;
}
