// The control API client, on libcurl's easy interface. JUCE's URL streams are
// not used here: neither of their Linux backends can bound the whole exchange
// (the socket one reads with MSG_WAITALL, the curl one only stops a transfer
// after a second below 100 bytes/s), and both follow "http_proxy", which
// would send the bearer token to a proxy instead of 127.0.0.1.
#include "bridge/ControlRequests.h"
#include "bridge/Locations.h"

#include <curl/curl.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>

namespace controlApi
{
namespace
{
constexpr int maxJsonContainers = 64;

struct ReplyBuffer
{
    juce::MemoryBlock data;
};

size_t collectReply(char* bytes, size_t size, size_t count, void* userData)
{
    auto& reply = *static_cast<ReplyBuffer*>(userData);
    const auto length = size * count;

    // Returning less than was offered makes curl abort the transfer.
    if (reply.data.getSize() + length > maxReplyBytes)
        return 0;

    reply.data.append(bytes, length);
    return length;
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

bool appendHeader(HeaderList& list, const juce::String& header)
{
    auto* extended = curl_slist_append(list.get(), header.toRawUTF8());
    if (extended == nullptr)
        return false;

    list.release();
    list.reset(extended);
    return true;
}

// The parser recurses once per array or object, so the number of '[' and '{'
// in the text bounds how deep it can go. They are counted wherever they
// stand, in strings too: the parser takes strings in single quotes as well
// as double ones, and a scan that judged where a string ends differently
// from the parser could be led to miss any amount of nesting. Refusing a
// text with many brackets in its strings costs nothing: the Bridge's
// messages hold one object each.
bool hasFewContainers(const juce::String& text)
{
    int containers = 0;

    for (auto c : text)
        if ((c == '[' || c == '{') && ++containers > maxJsonContainers)
            return false;

    return true;
}

// The framework's parser adds up a number's digits in signed integers: an
// integer of 19 or more digits overflows its 64-bit sum, an exponent of 10
// or more its 32-bit one (leading zeros aside), which is undefined
// behaviour. The Bridge never sends such a number. A number can only start
// with a digit after one of the characters below, or with a '-' anywhere a
// value may stand; after a '-' (and any whitespace) the parser takes the
// next character as the first digit, whatever it is, so "-)777..." is a
// number to it. A run of digits elsewhere (inside a link or a token,
// "a1e1234567890" included) is left alone; one inside a string that follows
// these characters is refused too, which is safe.
bool hasOverlongNumber(const juce::String& text)
{
    constexpr int maxIntegerDigits = 18;
    constexpr int maxExponentDigits = 4;

    enum class Part { none, afterMinus, mantissa, exponentSign, exponent };
    auto part = Part::none;
    int digits = 0;
    juce::juce_wchar previous = ' ';

    for (auto c : text)
    {
        const auto isDigit = juce::CharacterFunctions::isDigit(c);

        if (part == Part::none)
        {
            if (c == '-')
            {
                part = Part::afterMinus;
                previous = c;
                continue;
            }
            if (isDigit
                && (previous == '[' || previous == ',' || previous == ':'
                    || juce::CharacterFunctions::isWhitespace(previous)))
            {
                part = Part::mantissa;
                digits = 0;
            }
        }

        switch (part)
        {
            case Part::afterMinus:
                if (! juce::CharacterFunctions::isWhitespace(c))
                {
                    // Read as the first digit, whatever it is.
                    part = Part::mantissa;
                    digits = 1;
                }
                break;

            case Part::mantissa:
                if (isDigit)
                {
                    if (++digits > maxIntegerDigits)
                        return true;
                }
                else if (c == 'e' || c == 'E')
                {
                    part = Part::exponentSign;
                    digits = 0;
                }
                else if (c != '.')
                {
                    part = c == '-' ? Part::afterMinus : Part::none;
                }
                break;

            case Part::exponentSign:
            case Part::exponent:
                if (isDigit)
                {
                    // The parser skips leading zeros before it starts to add up.
                    if ((digits > 0 || c != '0') && ++digits > maxExponentDigits)
                        return true;
                    part = Part::exponent;
                }
                else if (part == Part::exponentSign && (c == '+' || c == '-'))
                {
                    part = Part::exponent;
                }
                else
                {
                    part = c == '-' ? Part::afterMinus : Part::none;
                }
                break;

            case Part::none:
                break;
        }

        previous = c;
    }
    return false;
}

} // namespace

namespace
{
struct ClientLibraryUsers
{
    std::mutex mutex;
    int count = 0;
};

ClientLibraryUsers& clientLibraryUsers()
{
    static ClientLibraryUsers users;
    return users;
}
} // namespace

ClientLibrary::ClientLibrary()
{
    auto& users = clientLibraryUsers();
    const std::scoped_lock lock(users.mutex);
    // On failure a request's curl_easy_init tries again, and fails alone.
    if (users.count++ == 0)
        curl_global_init(CURL_GLOBAL_DEFAULT);
}

ClientLibrary::~ClientLibrary()
{
    auto& users = clientLibraryUsers();
    const std::scoped_lock lock(users.mutex);
    if (--users.count == 0)
        curl_global_cleanup();
}

juce::File configDirectory()
{
    const auto configured = juce::SystemStats::getEnvironmentVariable("KELVORA_CONFIG_DIR", {});
    if (configured.isNotEmpty())
        return juce::File(configured);

    return defaultConfigDirectory();
}

juce::String controlUrl(const juce::String& path)
{
    const auto port = juce::SystemStats::getEnvironmentVariable("KELVORA_CONTROL_PORT", "49161");
    if (! port.containsOnly("0123456789"))
        return {};

    return "http://127.0.0.1:" + port + path;
}

bool isUsableToken(const juce::String& token)
{
    for (auto c : token)
        if (c < 0x20 || c == 0x7f)
            return false;

    return true;
}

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
    if (size == 0 || size > static_cast<size_t>(std::numeric_limits<int>::max())
        || ! isWellFormedUtf8(static_cast<const std::uint8_t*>(data), size))
        return {};

    return juce::String::fromUTF8(static_cast<const char*>(data), static_cast<int>(size));
}

juce::var parseBoundedJson(const juce::String& text)
{
    if (! hasFewContainers(text) || hasOverlongNumber(text))
        return {};

    return juce::JSON::parse(text);
}

juce::var request(const juce::String& path, const juce::String& token, const juce::String& body)
{
    const auto url = controlUrl(path);
    if (url.isEmpty() || ! isUsableToken(token))
        return {};

    CurlHandle curl(curl_easy_init(), &curl_easy_cleanup);
    if (curl == nullptr)
        return {};

    HeaderList headers(nullptr, &curl_slist_free_all);
    // "Expect:" keeps curl from holding back a longer report for a 100 Continue.
    if (! appendHeader(headers, "Authorization: Bearer " + token)
        || ! appendHeader(headers, "Content-Type: application/json")
        || ! appendHeader(headers, "Expect:"))
        return {};

    auto* handle = curl.get();
    ReplyBuffer reply;
    const auto* content = body.toRawUTF8();
    const auto contentLength = static_cast<curl_off_t>(body.getNumBytesAsUTF8());

    auto ok = curl_easy_setopt(handle, CURLOPT_URL, url.toRawUTF8()) == CURLE_OK
              // An empty proxy overrides "http_proxy" and friends: the token stays on this machine.
              && curl_easy_setopt(handle, CURLOPT_PROXY, "") == CURLE_OK
#if LIBCURL_VERSION_NUM >= 0x075500
              && curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http") == CURLE_OK
#else
              && curl_easy_setopt(handle, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP)) == CURLE_OK
#endif
              && curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK
              && curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK
              && curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectionTimeoutMs)) == CURLE_OK
              && curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(exchangeTimeoutMs)) == CURLE_OK
              && curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxReplyBytes)) == CURLE_OK
              && curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK
              && curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collectReply) == CURLE_OK
              && curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply) == CURLE_OK;

    if (body.isNotEmpty())
        ok = ok && curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, contentLength) == CURLE_OK
             && curl_easy_setopt(handle, CURLOPT_POSTFIELDS, content) == CURLE_OK;
    else
        ok = ok && curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L) == CURLE_OK;

    if (! ok || curl_easy_perform(handle) != CURLE_OK)
        return {};

    long status = 0;
    if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200)
        return {};

    return parseBoundedJson(textOfMessage(reply.data.getData(), reply.data.getSize()));
}
} // namespace controlApi
