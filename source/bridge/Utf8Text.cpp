/*
 * Checks raw bytes sequence by sequence and makes a string of them only when the whole run passes,
 * so a single bad byte costs the entire text.
 */
#include "bridge/Utf8Text.h"

#include <cstdint>
#include <limits>

namespace controlApi
{
namespace
{
bool isWellFormedUtf8(const std::uint8_t* bytes, size_t size)
{
    for (size_t i = 0; i < size;)
    {
        const auto lead = bytes[i];
        if (lead == 0)
            return false;
        if (lead < 0x80)
        {
            ++i;
            continue;
        }

        // The length the lead byte announces, and the range its first
        // continuation byte must lie in (RFC 3629's table).
        size_t length = 0;
        std::uint8_t low = 0x80, high = 0xbf;
        if (lead >= 0xc2 && lead <= 0xdf)
            length = 2;
        else if (lead >= 0xe0 && lead <= 0xef)
        {
            length = 3;
            // After E0, a second byte below A0 would be an overlong form; after ED, one above 9F
            // would start a surrogate, as ED A0 80 does for U+D800.
            low = lead == 0xe0 ? 0xa0 : 0x80;
            high = lead == 0xed ? 0x9f : 0xbf;
        }
        else if (lead >= 0xf0 && lead <= 0xf4)
        {
            length = 4;
            low = lead == 0xf0 ? 0x90 : 0x80;
            high = lead == 0xf4 ? 0x8f : 0xbf;
        }
        else
            return false;

        // E2 82 at the end leaves 2 bytes where 3 are announced; the length test comes first and
        // so keeps the reads after it inside the buffer.
        if (size - i < length || bytes[i + 1] < low || bytes[i + 1] > high)
            return false;
        for (size_t k = 2; k < length; ++k)
            if (bytes[i + k] < 0x80 || bytes[i + k] > 0xbf)
                return false;

        i += length;
    }
    return true;
}
} // namespace

juce::String textOfMessage(const void* data, size_t size)
{
    // fromUTF8() takes an int, and a negative count would make it read on to a NUL.
    if (size == 0 || size > static_cast<size_t>(std::numeric_limits<int>::max())
        || ! isWellFormedUtf8(static_cast<const std::uint8_t*>(data), size))
        return {};

    return juce::String::fromUTF8(static_cast<const char*>(data), static_cast<int>(size));
}
} // namespace controlApi
