#pragma once
// Bot packages as the office sends them: the limits, the manifest record (`bot.json`), the
// package check, and the masking of a run's secret values in everything that leaves a run.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text/json.h"

namespace vm::bots {

inline constexpr std::size_t kPackageMaxBytes = 524288;
inline constexpr std::size_t kPackageMaxFiles = 100;
inline constexpr std::size_t kOutputMaxBytes = 65536;
inline constexpr std::size_t kLogMaxBytes = 65536;
inline constexpr std::size_t kLogLineMax = 4000;
inline constexpr std::size_t kArtifactMaxBytes = 10485760;
inline constexpr std::size_t kRunArtifactsMaxBytes = 26214400;
inline constexpr int kTimeoutMinSec = 5;
inline constexpr int kTimeoutMaxSec = 900;
inline constexpr int kTimeoutDefaultSec = 120;
inline constexpr std::size_t kMaxSites = 50;
inline constexpr std::size_t kSecretMaskMin = 4;
inline constexpr std::string_view kSecretMask = "\u2022\u2022\u2022\u2022";
inline constexpr std::size_t kArtifactB64Max = 13981016;

// One problem of a record: where (path parts) and what.
struct Issue {
  std::vector<std::string> path;
  std::string message;
  std::string where() const;  // parts joined by "."
};

struct ManifestCheck {
  Json value;  // the manifest with defaults and normal-form sites (when no issues)
  std::vector<Issue> issues;
};
// Every problem of a manifest, in field order.
ManifestCheck checkManifest(const Json& manifest);

// A path the package may hold: short, plain parts, no "..", no node_modules, not the top-level
// package.json (the run writes its own there).
bool isSafeBotPath(std::string_view path);

// UTF-8 bytes of all paths and texts.
std::size_t botPackageBytes(const Json& files);

struct PackageCheck {
  bool ok = false;
  Json manifest;                    // when ok
  std::string entry;                // "bot.ts" or "bot.js", when ok
  std::vector<std::string> errors;  // when !ok
};
PackageCheck validateBotPackage(const Json& files);

// The values to mask: every field of every credential, at least four characters, each once,
// longest first.
std::vector<std::string> botSecretValues(const Json& secrets);
std::string maskBotSecrets(std::string text, const std::vector<std::string>& values);
// The value's JSON text with each secret's escaped form masked, read back; nullopt when the
// masked text no longer parses (a secret that also stood outside a string).
std::optional<Json> maskBotValue(const Json& value, const std::vector<std::string>& values);

}  // namespace vm::bots
