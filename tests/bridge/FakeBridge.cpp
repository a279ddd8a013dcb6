// The fake Bridge's server: records, then answers, hangs, drips or floods.
#include "FakeBridge.h"

#include "bridge/HmacSha256.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <fstream>

namespace
{
// Runs an HTTP server on its own thread and answers from settings the test's thread makes through
// the setters. Requests routed here end in handle(), which records them under the lock, wakes
// waiters and then builds the reply that the current behaviour asks for. One mutex guards the
// records and settings, and one condition variable serves both arrivals and shutdown, so that a
// sleeping handler can be woken early. Binding comes before the thread starts, and the destructor
// raises the stop flag before it stops the server and joins.
bool sameName(const std::string& a, const std::string& b)
{
    // The size test must come first, since this std::equal would read past the end of a shorter b.
    // The casts keep negative char values out of std::tolower, where they are undefined.
    return a.size() == b.size()
           && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y)); });
}

// A well-formed status object, padded so that dripping it takes long.
std::string drippedStatus()
{
    // Blanks before the closing brace are legal JSON, so the object stays valid. At one byte per
    // default interval of 50 ms, the 4000 blanks alone take 200 seconds.
    return R"({"state":"connected","link":"https://listen.example/drip","transport":"pcm-wss","version":"0.3.0","listeners":1)"
           + std::string(4000, ' ') + "}";
}

// Ends a hang that nobody interrupts; destroying the fake ends it sooner.
constexpr auto longestHang = std::chrono::seconds(20);
} // namespace

std::vector<std::string> RecordedRequest::headerValues(const std::string& name) const
{
    std::vector<std::string> values;
    // A header sent twice yields two values and an absent one an empty list, so a test can tell
    // the cases apart.
    for (const auto& [key, value] : headers)
        if (sameName(key, name))
            values.push_back(value);
    return values;
}

FakeBridge::FakeBridge(const std::string& address)
    : server(std::make_unique<httplib::Server>())
{
    const auto handler = [this](const httplib::Request& request, httplib::Response& response) { handle(request, response); };
    server->Get(".*", handler);
    server->Post(".*", handler);
    server->Put(".*", handler);

    // Binding happens on the caller's thread, so port() is valid as soon as the constructor
    // returns. If it fails, no thread is started and port() is not positive.
    boundPort = server->bind_to_any_port(address);
    if (boundPort > 0)
    {
        listener = std::thread([this] { server->listen_after_bind(); });
        // stop() before the accept loop runs would be lost, and the join never end.
        while (! server->is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

FakeBridge::~FakeBridge()
{
    {
        const std::lock_guard<std::mutex> guard(lock);
        // Set under the lock: a handler between testing this flag and falling asleep would
        // otherwise miss the wake-up.
        stopping = true;
    }
    // The server's thread finishes only once its running handlers have returned, so sleeping ones
    // are woken first. Without this the join could wait out a hang of up to 20 seconds.
    changed.notify_all();
    server->stop();
    if (listener.joinable())
        listener.join();
}

void FakeBridge::setStatusReply(int status, std::string body)
{
    const std::lock_guard<std::mutex> guard(lock);
    statusReply = { status, std::move(body) };
}

void FakeBridge::setReportReply(int status, std::string body)
{
    const std::lock_guard<std::mutex> guard(lock);
    reportReply = { status, std::move(body) };
}

void FakeBridge::proveToken(std::string token, std::string nonce)
{
    const std::lock_guard<std::mutex> guard(lock);
    // All three change under one lock, so a challenge cannot be answered with a new token and an
    // old nonce.
    proving = true;
    provenToken = std::move(token);
    provenNonce = std::move(nonce);
}

void FakeBridge::becomeBridgeOf(const std::string& configDirectory)
{
    // The port in the token keeps fakes running side by side from sharing one.
    const std::string token = "fake-bridge-token-" + std::to_string(boundPort);
    const std::string nonce = "0123456789abcdef0123456789abcdef";
    // The temporary stream closes at the end of this statement, so the file is written out before
    // the proof is switched on.
    std::ofstream(configDirectory + "/local-admin.json", std::ios::trunc)
        << R"({"token":")" << token << R"(","pid":1,"nonce":")" << nonce << R"("})" << '\n';
    proveToken(token, nonce);
}

std::vector<RecordedRequest> FakeBridge::challenges() const
{
    const std::lock_guard<std::mutex> guard(lock);
    return challengesReceived;
}

void FakeBridge::setBehaviour(Behaviour newBehaviour)
{
    const std::lock_guard<std::mutex> guard(lock);
    behaviour = newBehaviour;
}

void FakeBridge::setAnswerDelay(std::chrono::milliseconds delay)
{
    const std::lock_guard<std::mutex> guard(lock);
    answerDelay = delay;
}

void FakeBridge::setDripInterval(std::chrono::milliseconds interval)
{
    const std::lock_guard<std::mutex> guard(lock);
    dripInterval = interval;
}

void FakeBridge::setOversized(std::size_t bytes, bool withContentLength)
{
    const std::lock_guard<std::mutex> guard(lock);
    oversizedBytes = bytes;
    oversizedWithLength = withContentLength;
}

void FakeBridge::onReport(std::function<void(const RecordedRequest&)> callback)
{
    const std::lock_guard<std::mutex> guard(lock);
    reportCallback = std::move(callback);
}

std::vector<RecordedRequest> FakeBridge::requests() const
{
    const std::lock_guard<std::mutex> guard(lock);
    return received;
}

std::vector<RecordedRequest> FakeBridge::posts() const
{
    std::vector<RecordedRequest> result;
    // requests() takes the lock itself and returns a copy. Holding the lock here as well would
    // deadlock, as std::mutex is not recursive.
    for (const auto& request : requests())
        if (request.method == "POST")
            result.push_back(request);
    return result;
}

std::size_t FakeBridge::countOf(const std::string& method) const
{
    const std::lock_guard<std::mutex> guard(lock);
    return static_cast<std::size_t>(std::count_if(received.begin(), received.end(), [&](const auto& r) { return r.method == method; }));
}

bool FakeBridge::waitForRequests(std::size_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock<std::mutex> guard(lock);
    // Counts from the fake's construction, not from this call, so it returns at once if enough
    // requests are already in. False means the limit passed first.
    return changed.wait_for(guard, limit, [&] { return received.size() >= count; });
}

void FakeBridge::handle(const httplib::Request& request, httplib::Response& response)
{
    RecordedRequest record { request.method, request.path, {}, request.body };
    // httplib keeps repeated headers as separate entries, and so does the record.
    for (const auto& header : request.headers)
        record.headers.emplace_back(header.first, header.second);

    if (request.path == "/api/challenge")
    {
        {
            const std::lock_guard<std::mutex> guard(lock);
            challengesReceived.push_back(record);
            response.status = reportReply.status;
            response.set_content(reportReply.body, "application/json");
            if (proving)
            {
                // {"challenge":"<hex>"}, as the plug-in writes it.
                static const std::string member = "\"challenge\":\"";
                // A plain text search, not a JSON parse. For {"challenge":"ab12"} start is 1, the
                // member text is 13 long and end is 18, which leaves 18 - 1 - 13 = 4 characters.
                // If the member or its closing quote is not found, the challenge is taken as
                // empty.
                const auto start = request.body.find(member);
                const auto end = start == std::string::npos ? start : request.body.find('"', start + member.size());
                const auto challenge = end == std::string::npos ? std::string() : request.body.substr(start + member.size(), end - start - member.size());
                response.status = 200;
                response.set_content("{\"answer\":\"" + controlApi::toHex(controlApi::hmacSha256(provenToken, challenge + provenNonce)) + "\"}",
                                     "application/json");
            }
        }
        changed.notify_all();
        return;
    }

    // Copied under the lock but called without it, because a callback may use setters such as
    // setReportReply(), which take the same lock.
    std::function<void(const RecordedRequest&)> callback;
    {
        const std::lock_guard<std::mutex> guard(lock);
        received.push_back(record);
        if (request.method == "POST")
            callback = reportCallback;
    }
    changed.notify_all();

    if (callback)
        callback(record);

    // Settings are read only now, so a reply set by the callback already applies to the request
    // that triggered it.
    std::unique_lock<std::mutex> guard(lock);
    switch (behaviour)
    {
        case Behaviour::answer:
        {
            // Waiting releases the lock, so setters and other requests go on meanwhile. A true
            // result means the fake is stopping, and the handler leaves without a configured
            // reply.
            if (answerDelay.count() > 0 && changed.wait_for(guard, answerDelay, [this] { return stopping; }))
                return;
            // Chosen after the delay, so a reply changed during the wait is the one sent. Methods
            // other than GET get the report reply.
            const auto& reply = request.method == "GET" ? statusReply : reportReply;
            response.status = reply.status;
            response.set_content(reply.body, "application/json");
            return;
        }

        case Behaviour::hang:
            changed.wait_for(guard, longestHang, [this] { return stopping; });
            response.status = 500;
            return;

        case Behaviour::drip:
        {
            // httplib calls the provider after handle() has returned and released the lock, so the
            // interval is copied and the text is shared with the lambda.
            const auto interval = dripInterval;
            auto content = std::make_shared<std::string>(drippedStatus());
            response.status = 200;
            response.set_content_provider(content->size(), "application/json",
                                          [this, content, interval](std::size_t offset, std::size_t, httplib::DataSink& sink)
                                          {
                                              {
                                                  std::unique_lock<std::mutex> wait(lock);
                                                  // The timeout is the normal case and paces the drip;
                                                  // returning false on shutdown breaks off the reply.
                                                  if (changed.wait_for(wait, interval, [this] { return stopping; }))
                                                      return false;
                                              }
                                              // httplib advances the offset by what was written,
                                              // so each call sends the next byte.
                                              return sink.write(content->data() + offset, 1);
                                          });
            return;
        }

        case Behaviour::oversized:
        {
            const auto total = oversizedBytes;
            response.status = 200;
            // "[" and then blanks, made in pieces: the fake holds no copy of the whole.
            static constexpr std::size_t pieceSize = 65536;
            auto first = std::make_shared<std::string>("[" + std::string(pieceSize - 1, ' '));
            auto rest = std::make_shared<std::string>(pieceSize, ' ');
            const auto provide = [first, rest, total](std::size_t offset, httplib::DataSink& sink)
            {
                // Cuts the last piece to fit: a total of 100000 goes out as 65536 and then 34464
                // bytes.
                const auto length = std::min(pieceSize, total - offset);
                return sink.write((offset == 0 ? first : rest)->data(), length);
            };

            // With a length the client can see the size before reading the body; with chunks it
            // finds out only by counting what arrives.
            if (oversizedWithLength)
                response.set_content_provider(total, "application/json",
                                              [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) { return provide(offset, sink); });
            else
                response.set_chunked_content_provider("application/json",
                                                      [provide, total](std::size_t offset, httplib::DataSink& sink)
                                                      {
                                                          // A chunked reply has no announced end, so the
                                                          // provider is called until it reports done.
                                                          if (offset >= total)
                                                          {
                                                              sink.done();
                                                              return true;
                                                          }
                                                          return provide(offset, sink);
                                                      });
            return;
        }
    }
}
