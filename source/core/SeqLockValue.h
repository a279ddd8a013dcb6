// One value that a single writer publishes and any thread reads whole, with
// neither side ever waiting for the other: a sequence lock over atomic words.
//
// The writer makes the version odd, stores the value's words and makes the
// version even again; a reader takes the words between two readings of the
// version and keeps them only when both readings are the same even number.
// Every word is an atomic, so a reader that overlaps a write sees a changed
// version, never a value made of two writes. The writer never loops, locks,
// allocates or calls the system: it may run on the audio thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <type_traits>

template <typename Value>
class SeqLockValue final
{
    static_assert(std::is_trivially_copyable_v<Value>, "the value is copied as words");

public:
    // Published before any other thread can see the object.
    explicit SeqLockValue(const Value& initial = {}) noexcept { publish(initial); }

    // From one thread at a time only.
    void publish(const Value& value) noexcept
    {
        std::array<std::uint64_t, wordCount> words {};
        std::memcpy(words.data(), &value, sizeof(Value));

        const auto before = version.load(std::memory_order_relaxed);
        version.store(before + 1, std::memory_order_relaxed);
        // Release on each word: a reader that sees any word of this write
        // also sees the odd version stored before it.
        for (std::size_t i = 0; i < wordCount; ++i)
            data[i].store(words[i], std::memory_order_release);
        version.store(before + 2, std::memory_order_release);
    }

    // The latest published value, into `result`. A reader that keeps meeting
    // a write in progress yields and tries again, up to `attempts` times; it
    // returns false, leaving `result` alone, only when every attempt met one.
    bool tryRead(Value& result, int attempts = 1000) const noexcept
    {
        for (int attempt = 0; attempt < attempts; ++attempt)
        {
            const auto before = version.load(std::memory_order_acquire);
            if ((before & 1u) == 0)
            {
                std::array<std::uint64_t, wordCount> words {};
                for (std::size_t i = 0; i < wordCount; ++i)
                    words[i] = data[i].load(std::memory_order_acquire);

                if (version.load(std::memory_order_relaxed) == before)
                {
                    // Trivially copyable, so its bytes are the value, whatever its constructors.
                    std::memcpy(static_cast<void*>(&result), words.data(), sizeof(Value));
                    return true;
                }
            }
            std::this_thread::yield();
        }
        return false;
    }

private:
    static constexpr std::size_t wordCount = (sizeof(Value) + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t);
    static_assert(std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<std::uint32_t>::is_always_lock_free);

    std::atomic<std::uint32_t> version { 0 };
    std::array<std::atomic<std::uint64_t>, wordCount> data {};
};
