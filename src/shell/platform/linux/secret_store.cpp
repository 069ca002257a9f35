#include "shell/platform/linux/secret_store.h"

#include <system_error>

#include "common/sys/files.h"

namespace vm::shell::linux_ui {
namespace {

bool startsWith(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The keyring entry is named by the file's absolute path, so two settings folders (tests, a
// second account folder) never share a token.
std::string entryFor(const std::filesystem::path& file) {
  std::error_code ec;
  auto absolute = std::filesystem::weakly_canonical(file, ec);
  if (ec) absolute = std::filesystem::absolute(file, ec);
  return (ec ? file : absolute).string();
}

}  // namespace

std::optional<Platform::SecretError> SecretStore::protect(const std::filesystem::path& file,
                                                          const std::string& secret) {
  const std::string entry = entryFor(file);
  const auto stored = keyring_ ? keyring_->store(entry, secret)
                               : Keyring::StoreResult{Keyring::Outcome::Unavailable, {}};
  std::string content;
  if (stored.outcome == Keyring::Outcome::Stored) {
    content = std::string(kKeyringMarker) + entry;
  } else if (stored.outcome == Keyring::Outcome::Unavailable) {
    content = std::string(kOwnerOnlyMarker) + secret;
  } else {
    return Platform::SecretError{false, stored.message};
  }
  if (Status written = posixWriteFileOwnerOnly(file, content); !written) {
    return Platform::SecretError{false, written.error};
  }
  return std::nullopt;
}

std::optional<std::string> SecretStore::unprotect(const std::filesystem::path& file) {
  std::optional<std::string> content;
  try {
    content = files::readFile(file);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  if (startsWith(*content, kOwnerOnlyMarker)) return content->substr(kOwnerOnlyMarker.size());
  if (startsWith(*content, kKeyringMarker) && keyring_) {
    return keyring_->lookup(content->substr(kKeyringMarker.size()));
  }
  return std::nullopt;
}

}  // namespace vm::shell::linux_ui
