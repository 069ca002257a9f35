#pragma once
// Randomness and hashing on OpenSSL 3. Byte strings are std::string.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vm::crypto {

std::string randomBytes(std::size_t n);     // from the OS CSPRNG; throws std::runtime_error
std::string randomHex(std::size_t nBytes);  // 2*nBytes lower-case hex digits
std::string randomUuid();                   // RFC 4122 version 4, lower case

std::string sha256(std::string_view data);                            // 32 raw bytes
std::string sha256Hex(std::string_view data);                         // 64 lower-case hex digits
std::string hmacSha256(std::string_view key, std::string_view data);  // 32 raw bytes

std::string toHex(std::string_view bytes);  // lower case

// Time independent of the content; only a length difference shows.
bool constantTimeEquals(std::string_view a, std::string_view b);

// scrypt (RFC 7914) as Node's crypto.scryptSync computes it. Throws std::runtime_error when the
// parameters are refused (N not a power of two, more memory than `maxMemory`).
struct ScryptParams {
  std::uint64_t n = 16384;
  std::uint64_t r = 8;
  std::uint64_t p = 1;
  std::uint64_t maxMemory = 32u << 20;
};
std::string scrypt(std::string_view passphrase, std::string_view salt, const ScryptParams& params,
                   std::size_t keyLength);

// AES-256-GCM without additional data; `key` 32 bytes, `iv` at least 1 byte.
struct GcmSealed {
  std::string ciphertext;
  std::string tag;  // 16 bytes
};
GcmSealed aes256GcmEncrypt(std::string_view key, std::string_view iv, std::string_view plaintext);
// The plaintext, or nullopt when the tag does not authenticate. Only a full 16-byte tag is
// accepted: a shorter one would let a forger get by with fewer guessed bits.
std::optional<std::string> aes256GcmDecrypt(std::string_view key, std::string_view iv,
                                            std::string_view ciphertext, std::string_view tag);

}  // namespace vm::crypto
