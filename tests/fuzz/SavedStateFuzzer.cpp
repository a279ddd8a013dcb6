// setStateInformation() on any bytes a project file could hand it, followed
// by getStateInformation(), on one long-lived instance as a host would.
#include "FuzzEnvironment.h"
#include "core/KelvoraProcessor.h"

#include <cstddef>
#include <cstdint>
#include <limits>

namespace
{
KelvoraProcessor* processor = nullptr;
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    prepareFuzzEnvironment();
    processor = new KelvoraProcessor();
    shutDownAtExit([] { delete processor; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return -1;

    processor->setStateInformation(data, static_cast<int>(size));

    juce::MemoryBlock saved;
    processor->getStateInformation(saved);
    return 0;
}
