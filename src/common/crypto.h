#pragma once
// Randomness and hashing on OpenSSL 3. Byte strings are std::string.
#include <cstddef>
#include <string>
#include <string_view>

namespace vm::crypto {

std::string randomBytes(std::size_t n);  // from the OS CSPRNG; throws std::runtime_error
std::string randomHex(std::size_t nBytes);  // 2*nBytes lower-case hex digits
std::string randomUuid();                   // RFC 4122 version 4, lower case

std::string sha256(std::string_view data);     // 32 raw bytes
std::string sha256Hex(std::string_view data);  // 64 lower-case hex digits
std::string hmacSha256(std::string_view key, std::string_view data);  // 32 raw bytes

std::string toHex(std::string_view bytes);  // lower case

// Time independent of the content; only a length difference shows.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace vm::crypto
