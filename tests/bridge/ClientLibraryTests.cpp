// When libcurl's global state is set up and torn down, seen from inside the
// process: this suite's own curl_global_init, curl_global_cleanup and
// curl_easy_init stand in front of libcurl's, note each call with its
// thread, and pass it on to the real function.
#include "BridgeTestSupport.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace
{
struct Call
{
    std::string function;
    std::thread::id thread;
};

// Guards the list, since the functions below run on whichever thread calls libcurl, control
// threads included.
std::mutex callsMutex;
std::vector<Call> calls;

void note(const char* function)
{
    const std::scoped_lock lock(callsMutex);
    calls.push_back({ function, std::this_thread::get_id() });
}

// Hands out a copy, so a test can walk it without the lock while other threads go on adding calls.
std::vector<Call> callsSoFar()
{
    const std::scoped_lock lock(callsMutex);
    return calls;
}

template <typename Function>
Function real(const char* name)
{
    // RTLD_NEXT finds the definition after this one in the search order. A plain call by name
    // would land in the wrapper again and recurse without end. Function is the pointer type and
    // must match libcurl's signature, as the cast checks nothing.
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

std::size_t countOf(const std::vector<Call>& list, const std::string& function)
{
    return static_cast<std::size_t>(std::count_if(list.begin(), list.end(), [&](const auto& call) { return call.function == function; }));
}
} // namespace

extern "C" CURLcode curl_global_init(long flags)
{
    // Noted before it is passed on, so the list shows the order in which calls began.
    note("curl_global_init");
    return real<CURLcode (*)(long)>("curl_global_init")(flags);
}

extern "C" void curl_global_cleanup()
{
    note("curl_global_cleanup");
    real<void (*)()>("curl_global_cleanup")();
}

extern "C" CURL* curl_easy_init()
{
    note("curl_easy_init");
    return real<CURL* (*)()>("curl_easy_init")();
}

TEST(ClientLibrary, IsSetUpBeforeTheFirstRequestAndTornDownAfterTheLastInstance)
{
    FakeBridge bridge;
    BridgeWorld world(bridge);
    world.writeToken("secret-token");
    bridge.setStatusReply(200, R"({"state":"connected","version":"0.3.0"})");
    // The list lasts as long as the process, so calls made before the first instance are cut off
    // by position.
    const auto before = callsSoFar().size();

    auto first = std::make_unique<KelvoraProcessor>();
    auto second = std::make_unique<KelvoraProcessor>();
    ASSERT_TRUE(bridge.waitForRequests(2));

    const auto started = callsSoFar();
    const std::vector<Call> ours(started.begin() + static_cast<std::ptrdiff_t>(before), started.end());
    ASSERT_FALSE(ours.empty());
    EXPECT_EQ(ours.front().function, "curl_global_init");
    // The control threads call libcurl too; set-up must already have happened on the constructing
    // thread, before any of them could start a request.
    EXPECT_EQ(ours.front().thread, std::this_thread::get_id()) << "not on the thread that made the instance";
    EXPECT_EQ(countOf(ours, "curl_global_init"), 1u);
    EXPECT_GE(countOf(ours, "curl_easy_init"), 2u);

    first.reset();
    // Compared with the earlier count instead of zero, as the list may hold tear-downs from before
    // this test.
    EXPECT_EQ(countOf(callsSoFar(), "curl_global_cleanup"), countOf(started, "curl_global_cleanup")) << "torn down while an instance lives";

    second.reset();
    const auto ended = callsSoFar();
    EXPECT_EQ(countOf(ended, "curl_global_cleanup"), countOf(started, "curl_global_cleanup") + 1);
    // Being last also shows that no later easy handle was made by a control thread that outlived
    // its instance.
    EXPECT_EQ(ended.back().function, "curl_global_cleanup");
    EXPECT_EQ(ended.back().thread, std::this_thread::get_id());
}
