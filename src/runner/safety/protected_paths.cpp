#include "runner/safety/protected_paths.h"

#include <filesystem>
#include <vector>

#include "common/sys/process.h"
#include "runner/safety/paths.h"
#include "runner/safety/pattern_rules.h"

namespace vm::safety {
namespace {

const std::vector<Rule>& protectedConfigRules() {
  static const std::vector<Rule> rules = compile({
      {R"re((^|\/)\.claude\/(settings(\.local)?\.json|hooks\/|agents\/|skills\/|commands\/))re",
       "i", "Claude Code ayarı / kancası / skill’i"},
      // The rules that guard the agent itself: an agent must not switch them off.
      {R"re((^|\/)\.claude\/dazavar\.[^\/]+\.local\.md$)re", "i", "Dazavar kural dosyası"},
      {R"re((^|\/)\.mcp\.json$)re", "i", "MCP sunucu tanımı", true},
      {R"re((^|\/)\.gemini\/(settings\.json|config\/))re", "i", "agy ayarı / kancası / MCP’si"},
      {R"re((^|\/)\.codex\/(config\.toml|hooks))re", "i", "Codex ayarı"},
      {R"re((^|\/)\.cursor\/(mcp\.json|rules\/|hooks))re", "i", "Cursor ayarı"},
      {R"re((^|\/)\.velmoran\/)re", "i", "velmoran repo yapılandırması"},
      {R"re((^|\/)\.github\/(workflows\/|CODEOWNERS$))re", "i", "CI / kod sahipliği (sert kısıt)"},
      {R"re((^|\/)SKILL\.md$)re", "i", "skill dosyası", true},
      {R"re((^|\/)\.git\/hooks\/)re", "i", "git kancası"},
      {R"re((^|\/)\.husky\/)re", "i", "git kancası"},
      {R"re((^|\/)\.env(?!\.example$)(\.[\w-]+)?$)re", "i", "anahtar dosyası", true},
      {R"re(\.(pem|key|p12|pfx)$|(^|\/)id_(rsa|ed25519|ecdsa)(\.pub)?$)re", "i", "anahtar dosyası",
       true},
      {R"re((^|\/)apps\/core\/src\/(approvals|projects|devices|trust)\/)re", "",
       "velmoran onay / izin / cihaz kodu"},
      {R"re((^|\/)packages\/shared\/src\/(trust|trust-ledger|device|authorization)\.ts$)re", "",
       "velmoran güven / cihaz / yetki kodu"},
      {R"re((^|\/)packages\/node-core\/src\/(cli-commands|agy-home)\.ts$)re", "",
       "velmoran CLI izin bayrakları"},
  });
  return rules;
}

const std::vector<Rule>& protectedPlaceRules() {
  static const std::vector<Rule> rules = [] {
    std::vector<Rule> out;
    for (const auto& rule : protectedConfigRules()) {
      if (!rule.byName) out.push_back(rule);
    }
    return out;
  }();
  return rules;
}

const std::vector<Rule>& protectedLinterRules() {
  static const std::vector<Rule> rules = compile({
      {R"re((^|\/)\.eslintrc(?:\.[a-z0-9]+)?$)re", "i", "ESLint yapılandırması"},
      {R"re((^|\/)eslint\.config\.(?:js|cjs|mjs|ts|cts|mts)$)re", "i", "ESLint yapılandırması"},
      {R"re((^|\/)\.eslintignore$)re", "i", "ESLint yoksayma dosyası"},
      {R"re((^|\/)\.prettierrc(?:\.[a-z0-9]+)?$)re", "i", "Prettier yapılandırması"},
      {R"re((^|\/)prettier\.config\.(?:js|cjs|mjs|ts)$)re", "i", "Prettier yapılandırması"},
      {R"re((^|\/)\.prettierignore$)re", "i", "Prettier yoksayma dosyası"},
      {R"re((^|\/)biome\.jsonc?$)re", "i", "Biome yapılandırması"},
      {R"re((^|\/)tsconfig(?:\.[a-z0-9_-]+)?\.json$)re", "i", "TypeScript yapılandırması"},
      {R"re((^|\/)(?:vitest|jest)\.config\.[a-z0-9]+$)re", "i", "test koşucusu yapılandırması"},
      {R"re((^|\/)(?:\.?ruff\.toml|\.flake8|\.pylintrc|mypy\.ini|\.golangci\.ya?ml|\.rubocop\.yml)$)re",
       "i", "statik çözümleme yapılandırması"},
  });
  return rules;
}

// The normalised path with "/./", "//" and "a/.." folded, as the file system would read it.
std::string lexicalForm(const std::string& normalised) {
  if (normalised.empty()) return normalised;
  std::string form = std::filesystem::path(normalised).lexically_normal().generic_string();
  while (form.size() > 1 && form.back() == '/') form.pop_back();
  return form;
}

// Every spelling of one path the tables must see; the first is the path as sent.
std::vector<std::string> spellings(std::string_view path, std::string_view home) {
  std::vector<std::string> out;
  const std::string normalised = normalizePath(path);
  out.push_back(normalised);
  const std::string lexical = lexicalForm(normalised);
  if (lexical != normalised) out.push_back(lexical);
  if (vm::proc::currentPlatform() == vm::proc::Platform::win32) {
    const std::string windows = lexicalPath(normalised, vm::proc::Platform::win32);
    if (windows != normalised && windows != lexical) out.push_back(windows);
  }
  if (!home.empty()) {
    const std::string resolved = resolvePath(normalised, home);
    if (resolved != normalised && resolved != lexical) out.push_back(resolved);
  }
  return out;
}

std::optional<std::string> reasonOverSpellings(const std::vector<Rule>& rules,
                                               std::string_view path, std::string_view home) {
  for (const auto& spelling : spellings(path, home)) {
    if (auto reason = firstReason(rules, spelling)) return reason;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> protectedConfigReason(std::string_view path) {
  return firstReason(protectedConfigRules(), normalizePath(path));
}

std::optional<std::string> protectedConfigPlaceReason(std::string_view path) {
  return firstReason(protectedPlaceRules(), normalizePath(path));
}

std::optional<std::string> protectedLinterConfigReason(std::string_view path) {
  return firstReason(protectedLinterRules(), normalizePath(path));
}

std::optional<std::string> protectedConfigReasonAnySpelling(std::string_view path,
                                                            std::string_view home) {
  return reasonOverSpellings(protectedConfigRules(), path, home);
}

std::optional<std::string> protectedLinterConfigReasonAnySpelling(std::string_view path,
                                                                  std::string_view home) {
  return reasonOverSpellings(protectedLinterRules(), path, home);
}

}  // namespace vm::safety
