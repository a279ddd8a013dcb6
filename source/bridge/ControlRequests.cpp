// The control API client, on libcurl's easy interface. JUCE's URL streams are
// not used here: neither of their Linux backends can bound the whole exchange
// (the socket one reads with MSG_WAITALL, the curl one only stops a transfer
// after a second below 100 bytes/s), and both follow "http_proxy", which
// would send the bearer token to a proxy instead of 127.0.0.1.
#include "bridge/ControlRequests.h"

#include "bridge/BoundedJson.h"
#include "bridge/Locations.h"
#include "bridge/TokenFile.h"
#include "bridge/Utf8Text.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace controlApi
{
namespace
{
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

struct ClientLibraryUsers
{
    std::mutex mutex;
    int count = 0;
};

juce::var exchange(const juce::String& path, const juce::String& authorization, const juce::String& body);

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

juce::var request(const juce::String& path, const juce::String& token, const juce::String& body)
{
    if (! isUsableToken(token))
        return {};

    return exchange(path, "Authorization: Bearer " + token, body);
}

juce::var requestWithoutToken(const juce::String& path, const juce::String& body)
{
    return exchange(path, {}, body);
}

namespace
{
juce::var exchange(const juce::String& path, const juce::String& authorization, const juce::String& body)
{
    const auto url = controlUrl(path);
    if (url.isEmpty())
        return {};

    CurlHandle curl(curl_easy_init(), &curl_easy_cleanup);
    if (curl == nullptr)
        return {};

    HeaderList headers(nullptr, &curl_slist_free_all);
    // "Expect:" keeps curl from holding back a longer report for a 100 Continue.
    if ((authorization.isNotEmpty() && ! appendHeader(headers, authorization))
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
} // namespace
} // namespace controlApi
