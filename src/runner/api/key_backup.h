#pragma once
// Passphrase-protected backups of the AI keys: scrypt (N 32768, r 8, p 1) derives an AES-256-GCM
// key; the blob is base64 of {v, kdf, salt, iv, tag, data}, the same bytes Node's crypto makes
// and opens.
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/text/json.h"

namespace vm::api {

inline constexpr const char* kBackupCorrupt = "yedek bozuk";
inline constexpr const char* kBackupWrongPassphrase = "parola yanlış ya da yedek bozuk";

class BackupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `keys`: stored key records; each is reduced to {id, provider, label, fields, createdAt}.
std::string sealBackup(const Json& keys, std::string_view passphrase);
// The list of key entries in the blob. Throws BackupError with kBackupCorrupt or
// kBackupWrongPassphrase.
Json openBackup(std::string_view blob, std::string_view passphrase);

// Buffer.from(text, "base64"): characters outside the alphabet are skipped, "-" and "_" count as
// "+" and "/", decoding stops at the first "=", leftover bits are dropped.
std::string decodeBase64Loosely(std::string_view text);

}  // namespace vm::api
