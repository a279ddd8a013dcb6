// Proof that the audio callback neither allocates, locks nor makes a system
// call. This binary interposes the allocator, the pthread locking calls and
// the system-call wrappers a callback could reach, and counts what the
// watched thread calls while processBlock runs.
#include "streaming/StreamingFixture.h"
#include "support/FakePlayHead.h"

#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <limits>
#include <ctime>

// glibc's own names for its allocator. The wrappers below forward to these instead of looking the
// next malloc up with dlsym, which may itself allocate and so call back into the wrapper that is
// still resolving its target.
extern "C"
{
void* __libc_malloc(size_t);
void __libc_free(void*);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace
{
// Tallies of one watched run. Frees count under allocations, and condition signals and semaphore
// posts under locks, since a callback has to avoid those just as much.
struct Counts
{
    int allocations = 0;
    int locks = 0;
    int systemCalls = 0;
};

// Plain thread-locals: no constructor, so reading them inside malloc is safe.
thread_local bool watching = false;
thread_local Counts counts;

// Finds the definition that follows this binary in the loader's search order, normally the C
// library's. A default lookup would find the wrapper of the same name here, which would then call
// itself without end.
template <typename Function>
Function next(const char* name)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

// Counts only when the calling thread has set its own flag, so the sender and other threads can
// allocate during a run without disturbing the result.
void countAllocation()
{
    if (watching)
        ++counts.allocations;
}

void countLock()
{
    if (watching)
        ++counts.locks;
}

void countSystemCall()
{
    if (watching)
        ++counts.systemCalls;
}

// Counts what the calling thread does inside the function.
template <typename Function>
Counts watch(Function&& function)
{
    // The tally starts from zero on each run, so a watch inside another would wipe the outer one's
    // counts. Anything the test itself needs must be built before this call, or it is counted too.
    counts = {};
    watching = true;
    function();
    watching = false;
    return counts;
}
} // namespace

extern "C"
{
void* malloc(size_t size)
{
    countAllocation();
    return __libc_malloc(size);
}

// Freeing null does nothing and is not counted; any other free is, because returning memory can
// take the allocator's locks.
void free(void* pointer)
{
    if (pointer != nullptr)
        countAllocation();
    __libc_free(pointer);
}

void* calloc(size_t count, size_t size)
{
    countAllocation();
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, size_t size)
{
    countAllocation();
    return __libc_realloc(pointer, size);
}

void* memalign(size_t alignment, size_t size)
{
    countAllocation();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size)
{
    countAllocation();
    return __libc_memalign(alignment, size);
}

// Unlike the other allocators, this one reports failure through its return value and hands the
// memory back through the pointer argument.
int posix_memalign(void** result, size_t alignment, size_t size)
{
    countAllocation();
    *result = __libc_memalign(alignment, size);
    return *result != nullptr ? 0 : ENOMEM;
}

// The real function is looked up once, on the first call, and kept in a static. The other wrappers
// below work the same way, and each counts before it forwards, so a call that fails is counted as
// well.
int pthread_mutex_lock(pthread_mutex_t* mutex)
{
    countLock();
    static const auto real = next<int (*)(pthread_mutex_t*)>("pthread_mutex_lock");
    return real(mutex);
}

// A try-lock counts even though it never waits: if it succeeds, the matching unlock may have to
// wake another thread.
int pthread_mutex_trylock(pthread_mutex_t* mutex)
{
    countLock();
    static const auto real = next<int (*)(pthread_mutex_t*)>("pthread_mutex_trylock");
    return real(mutex);
}

int pthread_cond_signal(pthread_cond_t* condition)
{
    countLock();
    static const auto real = next<int (*)(pthread_cond_t*)>("pthread_cond_signal");
    return real(condition);
}

int pthread_cond_broadcast(pthread_cond_t* condition)
{
    countLock();
    static const auto real = next<int (*)(pthread_cond_t*)>("pthread_cond_broadcast");
    return real(condition);
}

int sem_post(sem_t* semaphore)
{
    countLock();
    static const auto real = next<int (*)(sem_t*)>("sem_post");
    return real(semaphore);
}

ssize_t write(int descriptor, const void* data, size_t size)
{
    countSystemCall();
    static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    return real(descriptor, data, size);
}

ssize_t sendto(int descriptor, const void* data, size_t size, int flags, const sockaddr* address, socklen_t length)
{
    countSystemCall();
    static const auto real = next<ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t)>("sendto");
    return real(descriptor, data, size, flags, address, length);
}

int nanosleep(const timespec* duration, timespec* remaining)
{
    countSystemCall();
    static const auto real = next<int (*)(const timespec*, timespec*)>("nanosleep");
    return real(duration, remaining);
}

int sched_yield()
{
    countSystemCall();
    static const auto real = next<int (*)()>("sched_yield");
    return real();
}

// The wrapper cannot tell how many arguments a given call passed, so it always forwards six, the
// most a Linux system call takes.
long syscall(long number, ...)
{
    countSystemCall();
    va_list arguments;
    va_start(arguments, number);
    long a[6];
    for (auto& argument : a)
        argument = va_arg(arguments, long);
    va_end(arguments);
    static const auto real = next<long (*)(long, ...)>("syscall");
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
}

// Shows that the wrappers really are in the path; without it, the zeros expected below could
// simply mean that nothing was intercepted. The bounds are minimums, as library internals may add
// calls of their own.
TEST(RealtimeSafetyProbe, SeesAllocationsLocksAndSystemCalls)
{
    juce::CriticalSection lock;
    const auto seen = watch([&] {
        // Two allocations, the vector object and its 64 floats, and deleting it adds two frees.
        auto* buffer = new std::vector<float>(64);
        delete buffer;
        const juce::ScopedLock hold(lock);
        juce::WaitableEvent event;
        event.signal();
        // Descriptor -1 makes the write fail without output, yet it is counted.
        std::ignore = ::write(-1, "", 0);
    });
    EXPECT_GE(seen.allocations, 2);
    EXPECT_GE(seen.locks, 2);
    EXPECT_GE(seen.systemCalls, 1);
}

TEST_F(StreamingTest, ProcessBlockNeitherAllocatesNorLocksNorCallsTheSystem)
{
    setSend(true);
    processor->metersActive = true;
    processor->prepareToPlay(48000.0, 1024);

    struct Case
    {
        const char* what;
        int channels;
        int blockSize;
        int blocks;
    };
    // 90 blocks of 1024 frames make 270 chunks: 255 are queued, the rest find the queue full.
    const Case cases[] = { { "stereo, queue filling then full", 2, 1024, 90 },
                           { "mono, queue full", 1, 512, 4 },
                           { "odd block size, queue full", 2, 37, 4 } };

    // Holding this lock keeps the sender from draining the queue, so the later cases meet it full.
    // A juce::CriticalSection is re-entrant, so a callback that took this lock on the test's
    // thread would not hang but show up in the lock count.
    const juce::ScopedLock stall(processor->labelLock);
    for (const auto& c : cases)
    {
        auto block = ramp(c.channels, c.blockSize);
        juce::MidiBuffer midi;
        const auto seen = watch([&] {
            for (int i = 0; i < c.blocks; ++i)
                processor->processBlock(block, midi);
        });
        EXPECT_EQ(seen.allocations, 0) << c.what;
        EXPECT_EQ(seen.locks, 0) << c.what;
        EXPECT_EQ(seen.systemCalls, 0) << c.what;
    }
    // Still full after the last case: the sender took nothing meanwhile.
    EXPECT_EQ(processor->packetFifo.getNumReady(), packetQueueSize - 1);

    // The blocks the gate turns away.
    struct GateCase
    {
        const char* what;
        bool transmit;
        bool offline;
    };
    for (const auto& c : { GateCase { "transmit off", false, false }, GateCase { "transmit on, rendering offline", true, true } })
    {
        setSend(c.transmit);
        processor->setNonRealtime(c.offline);
        auto block = ramp(2, 480);
        juce::MidiBuffer midi;
        const auto seen = watch([&] { processor->processBlock(block, midi); });
        EXPECT_EQ(seen.allocations + seen.locks + seen.systemCalls, 0) << c.what;
    }
}

// The host's position is read, checked, counted and published in every
// block, Transmit on or off: playing on, a locate, a stop, a loop's wrap, a
// host whose play head has no position, and values the checks leave out.
TEST_F(StreamingTest, ReadingTheHostsPositionNeitherAllocatesNorLocksNorCallsTheSystem)
{
    processor->prepareToPlay(48000.0, 512);
    FakePlayHead head;
    processor->setPlayHead(&head);

    auto looping = FakePlayHead::inFourFour(0, true);
    looping.setIsLooping(true);
    looping.setLoopPoints(juce::AudioPlayHead::LoopPoints { 0.0, 8.0 });
    auto spoiled = FakePlayHead::inFourFour(0, true);
    spoiled.setBpm(std::numeric_limits<double>::quiet_NaN());
    spoiled.setTimeSignature(juce::AudioPlayHead::TimeSignature { 0, 0 });

    // Each block is 512 frames, so 0 then 512 plays straight on, while 480000 is a jump to 10 s.
    // The same place without playing is the stop, and the looping entry at 0 starts playback
    // again. The order matters, as each position is judged against the one before.
    const juce::Optional<juce::AudioPlayHead::PositionInfo> positions[] = {
        FakePlayHead::inFourFour(0, true),      FakePlayHead::inFourFour(512, true),  FakePlayHead::inFourFour(480000, true),
        FakePlayHead::inFourFour(480000, false), looping,                             juce::nullopt,
        spoiled,                                FakePlayHead::at(1024, true),
    };

    const juce::ScopedLock stall(processor->labelLock);
    for (const auto transmit : { true, false })
    {
        setSend(transmit);
        auto block = ramp(2, 512);
        juce::MidiBuffer midi;
        // The counter runs on across both passes, so each pass measures its own increase.
        const auto before = processor->transportEvents.load();
        const auto seen = watch([&] {
            for (const auto& position : positions)
            {
                // This assignment is watched too, so it must stay a plain copy of values that
                // allocates nothing.
                head.position = position;
                processor->processBlock(block, midi);
            }
        });
        EXPECT_EQ(seen.allocations + seen.locks + seen.systemCalls, 0) << (transmit ? "transmit on" : "transmit off");
        EXPECT_GE(processor->transportEvents.load() - before, 3u) << "the blocks held a locate, a stop and a start";
    }
    // The play head is a local of this test, while the processor lives on until TearDown, so it
    // must let go of the pointer first.
    processor->setPlayHead(nullptr);
}
