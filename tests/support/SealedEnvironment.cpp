#include "support/SealedEnvironment.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace
{
SealedEnvironment* active = nullptr;

// A TCP port bound on 127.0.0.1 and never listened on: a connection to it is
// refused at once, and no other socket can take it while this one lives.
// Returns the socket, or -1.
int bindRefusingPort(int& port)
{
    const auto handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (handle < 0)
        return -1;

    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(handle, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0
        || ::getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        ::close(handle);
        return -1;
    }
    port = ntohs(address.sin_port);
    return handle;
}

[[noreturn]] void refuseToRun(const char* why)
{
    std::fprintf(stderr, "test environment: %s\n", why);
    std::abort();
}
} // namespace

SealedEnvironment::SealedEnvironment()
    : root(juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile("kelvora-tests-" + juce::Uuid().toString()))
{
    if (active != nullptr)
        refuseToRun("sealed twice");
    if (! root.createDirectory() || ! audioSink.isBound())
        refuseToRun("no scratch area or audio port");
    refusingSocket = bindRefusingPort(refusingPort);
    if (refusingSocket < 0)
        refuseToRun("no control port");

    const auto inScratch = [this](const char* name) { return root.getChildFile(name).getFullPathName().toStdString(); };
    environment.set("KELVORA_CONFIG_DIR", inScratch("config"));
    environment.set("KELVORA_RUNTIME_DIR", inScratch("runtime"));
    environment.set("XDG_CONFIG_HOME", inScratch("xdg-config"));
    environment.set("XDG_DATA_HOME", inScratch("xdg-data"));
    environment.set("KELVORA_UDP_PORT", std::to_string(audioSink.port()));
    environment.set("KELVORA_CONTROL_PORT", std::to_string(refusingPort));
    environment.set("KELVORA_DISABLE_AUTOSTART", "1");
    active = this;
}

SealedEnvironment::~SealedEnvironment()
{
    active = nullptr;
    ::close(refusingSocket);
    root.deleteRecursively();
}

SealedEnvironment& SealedEnvironment::current()
{
    if (active == nullptr)
        refuseToRun("this process runs unsealed");
    return *active;
}

juce::File SealedEnvironment::freshDirectory(const juce::String& purpose) const
{
    // A unique name: a name that is only free when checked could be taken by
    // another thread of the test before it is created.
    const auto directory = root.getChildFile(purpose + "-" + juce::Uuid().toString());
    if (! directory.createDirectory())
        refuseToRun("could not create a scratch directory");
    return directory;
}
