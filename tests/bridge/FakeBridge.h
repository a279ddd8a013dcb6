// A stand-in for the Bridge's control API: real HTTP/1.1 on a loopback
// address (cpp-httplib), recording every request it receives. It knows
// nothing of the plug-in but the proof of the token's owner (the one plain
// C++ file of it), so the host harness can link it too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib
{
class Server;
struct Request;
struct Response;
} // namespace httplib

struct RecordedRequest
{
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers; // as parsed (sorted by name)
    std::string body;

    // Every value of the header with this name (case-insensitive).
    std::vector<std::string> headerValues(const std::string& name) const;
};

class FakeBridge final
{
public:
    // How the fake treats a request once it has recorded it.
    enum class Behaviour
    {
        answer,    // the configured status and body at once
        hang,      // accept, read the request, then never answer
        drip,      // status 200 and a valid status object, one byte at a time
        oversized, // status 200 and a reply of oversizedBytes
    };

    explicit FakeBridge(const std::string& address = "127.0.0.1");
    ~FakeBridge();

    int port() const { return boundPort; }

    // Replies to GET "/api/public-status" and to POST "/api/plugin/...".
    void setStatusReply(int status, std::string body);
    void setReportReply(int status, std::string body);

    // From now on POST "/api/challenge" gets the answer the Bridge that wrote
    // this token and nonce gives, at once whatever the behaviour. Until then
    // a challenge gets the report reply, as from a stranger who holds the
    // port and knows nothing of the proof.
    void proveToken(std::string token, std::string nonce);

    // Writes "local-admin.json" into configDirectory as the Bridge does
    // ("token", "pid", "nonce") and proves that token from now on: what an
    // instance needs before it sends any audio.
    void becomeBridgeOf(const std::string& configDirectory);

    void setBehaviour(Behaviour behaviour);
    // How long an answer waits before it goes out.
    void setAnswerDelay(std::chrono::milliseconds delay);
    void setDripInterval(std::chrono::milliseconds interval);
    void setOversized(std::size_t bytes, bool withContentLength);

    // Runs on the server's thread after a POST is recorded and before its reply.
    void onReport(std::function<void(const RecordedRequest&)> callback);

    // Every request but the challenges, which challenges() lists.
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> challenges() const;
    // The POSTs only (reports and notices), in the order they came.
    std::vector<RecordedRequest> posts() const;
    std::size_t countOf(const std::string& method) const;

    // Waits until at least `count` requests have arrived, or the limit passes.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    struct Reply
    {
        int status = 200;
        std::string body;
    };

    void handle(const httplib::Request& request, httplib::Response& response);

    std::unique_ptr<httplib::Server> server;
    std::thread listener;
    int boundPort = 0;

    mutable std::mutex lock;
    mutable std::condition_variable changed;
    bool stopping = false;
    std::vector<RecordedRequest> received;
    std::vector<RecordedRequest> challengesReceived;
    bool proving = false;
    std::string provenToken, provenNonce;
    Reply statusReply { 200, "{}" };
    Reply reportReply { 200, "{}" };
    Behaviour behaviour = Behaviour::answer;
    std::chrono::milliseconds dripInterval { 50 };
    std::chrono::milliseconds answerDelay { 0 };
    std::size_t oversizedBytes = 100u * 1024u * 1024u;
    bool oversizedWithLength = true;
    std::function<void(const RecordedRequest&)> reportCallback;
};
