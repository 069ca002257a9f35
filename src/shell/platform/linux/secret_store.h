#pragma once
// The device token kept for the current user: in the Secret Service keyring when one answers
// (the file then holds only a marker naming the entry), else in the file itself, owner-only
// from its first byte — never weaker than the runner config file, which holds the token too.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "shell/platform/platform.h"

namespace vm::shell::linux_ui {

class Keyring {
 public:
  enum class Outcome { Stored, Unavailable, Failed };
  struct StoreResult {
    Outcome outcome = Outcome::Stored;
    std::string message;
  };
  virtual ~Keyring() = default;
  virtual StoreResult store(const std::string& entry, const std::string& secret) = 0;
  virtual std::optional<std::string> lookup(const std::string& entry) = 0;
};

// The Secret Service through libsecret (blocking D-Bus calls).
std::unique_ptr<Keyring> makeSecretServiceKeyring();

class SecretStore {
 public:
  explicit SecretStore(std::unique_ptr<Keyring> keyring) : keyring_(std::move(keyring)) {}

  std::optional<Platform::SecretError> protect(const std::filesystem::path& file,
                                               const std::string& secret);
  std::optional<std::string> unprotect(const std::filesystem::path& file);

 private:
  std::unique_ptr<Keyring> keyring_;
};

// First lines of the two file forms.
inline constexpr std::string_view kKeyringMarker = "velmoran-keyring-entry\n";
inline constexpr std::string_view kOwnerOnlyMarker = "velmoran-owner-only\n";

}  // namespace vm::shell::linux_ui
