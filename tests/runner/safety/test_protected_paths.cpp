#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runner/safety/protected_paths.h"

namespace vm::safety {
namespace {

struct PathCase {
  std::string path;
  std::string reason;
};

TEST(ProtectedPaths, ConfigTable) {
  const std::vector<PathCase> cases = {
      {".claude/settings.json", "Claude Code ayarı / kancası / skill’i"},
      {"C:\\work\\.claude\\hooks\\x.sh", "Claude Code ayarı / kancası / skill’i"},
      {"\"~/.claude/settings.local.json\"", "Claude Code ayarı / kancası / skill’i"},
      {".claude/notes.md", ""},
      {"repo/.claude/dazavar.no-rm.local.md", "Dazavar kural dosyası"},
      {"C:\\w\\.claude\\DAZAVAR.x.LOCAL.MD", "Dazavar kural dosyası"},
      {".claude/dazavar.md", ""},
      {"proj/.mcp.json", "MCP sunucu tanımı"},
      {".gemini/settings.json", "agy ayarı / kancası / MCP’si"},
      {".codex/config.toml", "Codex ayarı"},
      {".cursor/rules/a.mdc", "Cursor ayarı"},
      {"repo/.velmoran/dazavar/x.md", "velmoran repo yapılandırması"},
      {".github/workflows/ci.yml", "CI / kod sahipliği (sert kısıt)"},
      {".github/CODEOWNERS", "CI / kod sahipliği (sert kısıt)"},
      {".github/README.md", ""},
      {"skills/x/SKILL.md", "skill dosyası"},
      {".git/hooks/pre-commit", "git kancası"},
      {".husky/pre-push", "git kancası"},
      {".env", "anahtar dosyası"},
      {"app/.env.local", "anahtar dosyası"},
      {".env.example", ""},
      {"server.pem", "anahtar dosyası"},
      {"~/.ssh/id_ed25519.pub", "anahtar dosyası"},
      {"apps/core/src/approvals/x.ts", "velmoran onay / izin / cihaz kodu"},
      {"Apps/Core/src/approvals/x.ts", ""},
      {"packages/shared/src/trust.ts", "velmoran güven / cihaz / yetki kodu"},
      {"packages/node-core/src/agy-home.ts", "velmoran CLI izin bayrakları"},
      {"src/main.cpp", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(protectedConfigReason(c.path).value_or(""), c.reason);
    // The place table is the same but for the rules on a bare file name.
    const bool byName = c.reason == "MCP sunucu tanımı" || c.reason == "skill dosyası" ||
                        c.reason == "anahtar dosyası";
    EXPECT_EQ(protectedConfigPlaceReason(c.path).value_or(""), byName ? "" : c.reason);
  }
  EXPECT_EQ(protectedConfigPlaceReason("/v/.claude/skills/x/SKILL.md"),
            "Claude Code ayarı / kancası / skill’i");
}

TEST(ProtectedPaths, LinterTable) {
  const std::vector<PathCase> cases = {
      {".eslintrc", "ESLint yapılandırması"},
      {"web/.eslintrc.json", "ESLint yapılandırması"},
      {"eslint.config.mjs", "ESLint yapılandırması"},
      {".eslintignore", "ESLint yoksayma dosyası"},
      {".prettierrc.yaml", "Prettier yapılandırması"},
      {"prettier.config.js", "Prettier yapılandırması"},
      {".prettierignore", "Prettier yoksayma dosyası"},
      {"biome.jsonc", "Biome yapılandırması"},
      {"tsconfig.json", "TypeScript yapılandırması"},
      {"tsconfig.build.json", "TypeScript yapılandırması"},
      {"vitest.config.ts", "test koşucusu yapılandırması"},
      {"ruff.toml", "statik çözümleme yapılandırması"},
      {".golangci.yml", "statik çözümleme yapılandırması"},
      {"mytsconfig.json", ""},
      {"package.json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(protectedLinterConfigReason(c.path).value_or(""), c.reason);
  }
}

TEST(ProtectedPaths, OtherSpellingsOfTheSamePathAreCaught) {
  const std::string claude = "Claude Code ayarı / kancası / skill’i";
  for (const char* path :
       {".claude//settings.json", ".claude/./settings.json", "x/.claude/hooks2/../settings.json",
        ".claude/x/../hooks/a", "./.claude\\\\settings.json"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(protectedConfigReason(path), std::nullopt);  // the plain table misses these
    EXPECT_EQ(protectedConfigReasonAnySpelling(path, "/home/u").value_or(""), claude);
  }
  // "~" and relative paths are also checked resolved against the home folder.
  EXPECT_EQ(protectedConfigReasonAnySpelling("~/x", "/home/u/.velmoran").value_or(""),
            "velmoran repo yapılandırması");
  EXPECT_EQ(protectedConfigReasonAnySpelling("notes.txt", "/home/u"), std::nullopt);
  EXPECT_EQ(protectedLinterConfigReasonAnySpelling("web/tsconfig.json/.", "/h").value_or(""),
            "TypeScript yapılandırması");
}

}  // namespace
}  // namespace vm::safety
