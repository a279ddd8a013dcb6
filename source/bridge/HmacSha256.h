// HMAC-SHA256 (RFC 2104 over FIPS 180-4), in plain C++ with no framework, so
// that the test harness's fake Bridge can compile this one file and speak
// the same proof. The JUCE module that has a SHA-256 is not part of the
// plug-in, and the system's crypto library is not there on every platform.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace controlApi
{
using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(const std::uint8_t* data, std::size_t size);

Sha256Digest hmacSha256(const std::string& key, const std::string& message);

// 64 lower-case hexadecimal digits.
std::string toHex(const Sha256Digest& digest);

// Compares two texts in time that depends on their lengths only.
bool equalInConstantTime(const std::string& a, const std::string& b);
} // namespace controlApi
