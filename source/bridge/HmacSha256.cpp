/*
 * Turns a key and a message into a 32-byte authentication code, and renders or compares such codes
 * as text. hmacSha256() nests two runs of sha256(), which cuts its input into 64-byte blocks and
 * feeds them in order to compress(); each block's result is the starting state for the next. The
 * running state is local to each call, so nothing carries over between calls or threads.
 */
#include "bridge/HmacSha256.h"

#include <vector>

namespace controlApi
{
namespace
{
constexpr std::array<std::uint32_t, 64> roundConstants {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr std::uint32_t rotateRight(std::uint32_t value, int bits) { return (value >> bits) | (value << (32 - bits)); }

void compress(std::array<std::uint32_t, 8>& state, const std::uint8_t* block)
{
    std::array<std::uint32_t, 64> w {};
    // Bytes are joined most significant first whatever the host's byte order: 61 62 63 80 becomes
    // 0x61626380. Each is widened before the shift, since a byte from 0x80 up shifted by 24 would
    // not fit a signed int.
    for (std::size_t i = 0; i < 16; ++i)
        w[i] = (std::uint32_t { block[4 * i] } << 24) | (std::uint32_t { block[4 * i + 1] } << 16)
               | (std::uint32_t { block[4 * i + 2] } << 8) | std::uint32_t { block[4 * i + 3] };

    for (std::size_t i = 16; i < 64; ++i)
    {
        const auto s0 = rotateRight(w[i - 15], 7) ^ rotateRight(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const auto s1 = rotateRight(w[i - 2], 17) ^ rotateRight(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }

    auto [a, b, c, d, e, f, g, h] = state;
    for (std::size_t i = 0; i < 64; ++i)
    {
        const auto s1 = rotateRight(e, 6) ^ rotateRight(e, 11) ^ rotateRight(e, 25);
        const auto choice = (e & f) ^ (~e & g);
        const auto t1 = h + s1 + choice + roundConstants[i] + w[i];
        const auto s0 = rotateRight(a, 2) ^ rotateRight(a, 13) ^ rotateRight(a, 22);
        const auto majority = (a & b) ^ (a & c) ^ (b & c);
        const auto t2 = s0 + majority;
        // The rotation runs from h down to a, so that each variable takes its neighbour's old
        // value; the other way round, the new a would spread through them.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }

    const std::array<std::uint32_t, 8> added { a, b, c, d, e, f, g, h };
    for (std::size_t i = 0; i < 8; ++i)
        state[i] += added[i];
}

constexpr std::size_t blockSize = 64;

const std::uint8_t* bytesOf(const std::string& text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }
} // namespace

Sha256Digest sha256(const std::uint8_t* data, std::size_t size)
{
    std::array<std::uint32_t, 8> state { 0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19 };

    // Full blocks are hashed in place, without a copy: of 150 bytes, 128 go here and 22 into the
    // tail.
    std::size_t whole = size - size % blockSize;
    for (std::size_t offset = 0; offset < whole; offset += blockSize)
        compress(state, data + offset);

    // The rest, a 1 bit, zeros, and the length in bits as 64 big-endian bits.
    std::vector<std::uint8_t> tail(data + whole, data + size);
    tail.push_back(0x80);
    // With 22 bytes left, the marker makes 23, zeros fill up to 56 and the length completes one
    // block of 64. With 60 left, 61 is already past 56, so zeros run to 120 and the tail is two
    // blocks.
    while (tail.size() % blockSize != blockSize - 8)
        tail.push_back(0);
    const auto bits = static_cast<std::uint64_t>(size) * 8u;
    for (int shift = 56; shift >= 0; shift -= 8)
        tail.push_back(static_cast<std::uint8_t>(bits >> shift));
    for (std::size_t offset = 0; offset < tail.size(); offset += blockSize)
        compress(state, tail.data() + offset);

    Sha256Digest digest {};
    for (std::size_t i = 0; i < 8; ++i)
        for (std::size_t j = 0; j < 4; ++j)
            digest[4 * i + j] = static_cast<std::uint8_t>(state[i] >> (24 - 8 * j));
    return digest;
}

Sha256Digest hmacSha256(const std::string& key, const std::string& message)
{
    std::array<std::uint8_t, blockSize> paddedKey {};
    // A key of exactly 64 bytes is used as it is; one of 65 is replaced by its 32-byte hash.
    // Either way the rest of paddedKey keeps its zeros.
    if (key.size() > blockSize)
    {
        const auto hashed = sha256(bytesOf(key), key.size());
        std::copy(hashed.begin(), hashed.end(), paddedKey.begin());
    }
    else
    {
        std::copy(key.begin(), key.end(), paddedKey.begin());
    }

    std::vector<std::uint8_t> inner(blockSize), outer(blockSize);
    for (std::size_t i = 0; i < blockSize; ++i)
    {
        inner[i] = static_cast<std::uint8_t>(paddedKey[i] ^ 0x36);
        outer[i] = static_cast<std::uint8_t>(paddedKey[i] ^ 0x5c);
    }

    inner.insert(inner.end(), bytesOf(message), bytesOf(message) + message.size());
    const auto innerDigest = sha256(inner.data(), inner.size());
    outer.insert(outer.end(), innerDigest.begin(), innerDigest.end());
    return sha256(outer.data(), outer.size());
}

std::string toHex(const Sha256Digest& digest)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (auto byte : digest)
    {
        text += digits[byte >> 4];
        text += digits[byte & 0x0f];
    }
    return text;
}

bool equalInConstantTime(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;

    unsigned difference = 0;
    // Differences are gathered without an early exit, so the time taken does not tell where the
    // first mismatch lies. A bit once set stays set: 'a' against 'b' leaves 3, and later equal
    // characters cannot clear it.
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
    return difference == 0;
}
} // namespace controlApi
