#pragma once
// The shell's settings (ayarlar.json) and the device token kept apart from them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/platform/platform.h"

namespace vm::shell {

struct AppConfig {
  std::optional<std::string> panel_url;
  std::optional<std::string> device_id;
  std::optional<std::string> token;  // memory only, never written to ayarlar.json
  std::optional<bool> token_in_keyring;
  std::optional<bool> open_at_login;
  std::optional<bool> allow_terminal;
  std::optional<std::string> work_root;
  std::optional<std::uint32_t> max_turns;
  bool operator==(const AppConfig&) const = default;
};

inline constexpr std::string_view kSettingsFile = "ayarlar.json";
// Where the protected token lives beside the settings (a keyring marker or the owner-only
// fallback, as the platform keeps it).
inline constexpr std::string_view kTokenFile = "token.secret";

// The exact bytes of ayarlar.json: seven members in fixed order, nulls written, two-space
// indentation, no final line break; the token is never among them.
std::string serializeAppConfig(const AppConfig& config);
// The strict reader: nullopt for anything that is not exactly the record (object or positional
// array, strict types, no duplicate known key, nothing but white space around it).
std::optional<AppConfig> deserializeAppConfig(std::string_view text);

// The folder part of the settings path, or "." when it has none.
std::filesystem::path settingsFolder(const std::filesystem::path& settingsPath);

// Never fails: a missing or invalid file gives empty settings and is left as it is. A plain
// token found in the file is moved into the protected store.
AppConfig loadConfig(Platform& platform, const std::filesystem::path& settingsPath);
// Protects a non-blank token first (nothing written when that fails), then writes the file.
Status saveConfig(Platform& platform, const std::filesystem::path& settingsPath,
                  const AppConfig& config);
// Replaces ayarlar.json through a temporary file, so a crash leaves the old or the new pairing.
Status writeConfig(Platform& platform, const std::filesystem::path& settingsPath,
                   const AppConfig& config);
Status saveToken(Platform& platform, const std::filesystem::path& folder, const std::string& token);

}  // namespace vm::shell
