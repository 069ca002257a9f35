#include "runner/device/classify.h"

#include <array>
#include <cctype>
#include <filesystem>
#include <utility>
#include <vector>

#include "common/text/jstext.h"
#include "common/text/keys.h"
#include "runner/base/jsregex.h"
#include "runner/device/executors.h"

namespace vm::device {
namespace {

struct Rule {
  JsRegex pattern;
  std::string reason;
  // Refuses a file by its name wherever it lies (SKILL.md, .env, id_rsa), not by the agent's
  // configuration folder it lies in.
  bool byName = false;
};

struct RuleSpec {
  const char* pattern;
  const char* flags;
  const char* reason;
  bool byName = false;
};

std::vector<Rule> compile(std::initializer_list<RuleSpec> table) {
  std::vector<Rule> rules;
  for (const auto& spec : table)
    rules.push_back({JsRegex(spec.pattern, spec.flags), spec.reason, spec.byName});
  return rules;
}

// Tried in this order; the first match gives the reason.
const std::vector<Rule>& floorRules() {
  static const std::vector<Rule> rules = compile({
      {R"re((^|[\s;&|(])(rm|rmdir|rd|del|erase|unlink|shred|srm)(\s|$))re", "i", "silme"},
      {R"re(\b(remove-item|ri|clear-content)\b)re", "i", "silme"},
      {R"re(\bfind\b[^;&|]*\s-delete\b)re", "i", "silme"},
      {R"re(\bgit\s+(clean|reset\s+--hard|push\s+[^;&|]*(--force|-f)\b|branch\s+-D))re", "i",
       "geri alınamaz git işlemi"},
      {R"re(\b(format|mkfs(\.\w+)?|diskpart|dd|fdisk|parted)\b)re", "i", "disk biçimlendirme"},
      {R"re(\b(sudo|su|doas|pkexec|runas)\b|-verb\s+runas)re", "i", "yönetici yetkisi"},
      {R"re(\b(shutdown|reboot|halt|poweroff|restart-computer|stop-computer)\b)re", "i",
       "kapatma / yeniden başlatma"},
      {R"re(\b(reg|regedit|netsh|bcdedit|systemctl|launchctl|sc\.exe|setx|ufw|iptables|nft|firewall-cmd|icacls|takeown|chown|chmod|csrutil|spctl|set-executionpolicy|set-mppreference|set-itemproperty)\b|\bdefaults\s+write\b)re",
       "i", "sistem / güvenlik ayarı"},
      {R"re(\b(curl|wget|iwr|irm|invoke-webrequest|invoke-restmethod)\b[^;&]*\|\s*(sh|bash|zsh|iex|invoke-expression|python3?|node|pwsh|powershell)\b)re",
       "i", "indirip çalıştırma"},
      {R"re(\b(iex|invoke-expression)\b)re", "i", "dinamik kod çalıştırma"},
  });
  return rules;
}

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

const JsRegex& payOrSend() {
  static const JsRegex re(
      R"re((öde|ödeme|satın al|siparişi (tamamla|ver)|pay\b|buy\b|checkout|place order|gönder|send\b|paylaş|publish|yayınla|sil\b|delete\b))re",
      "i");
  return re;
}

const JsRegex& systemShortcutText() {
  static const JsRegex re(R"re(^(?:alt\+f4|ctrl\+alt\+del|win\+r|cmd\+q|super\+r)$)re", "i");
  return re;
}

const JsRegex& commandSeparators() {
  static const JsRegex re(R"re([\s;&|<>()=]+)re");
  return re;
}

// A subject so long or tangled that the engine gives up counts as a match: the gate fails
// closed rather than letting an unchecked command or path through.
bool matches(const JsRegex& re, std::string_view subject) { return re.testOr(subject, true); }

std::optional<std::string> firstReason(const std::vector<Rule>& rules, std::string_view subject) {
  for (const auto& rule : rules) {
    if (matches(rule.pattern, subject)) return rule.reason;
  }
  return std::nullopt;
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

Classification permanentFloor(const std::string& reason) {
  return {ActionKind::Floor, "onay sistemi: " + reason, true};
}

struct Shortcut {
  std::vector<keys::KeyCode> codes;  // modifiers and key
};

const std::vector<Shortcut>& systemShortcuts() {
  using namespace keys::vk;
  static const std::vector<Shortcut> shortcuts = {
      {{kMenu, function(4)}},
      {{kControl, kMenu, kDelete}},
      {{kLWin, letter('R')}},
      {{kLWin, letter('Q')}},
  };
  return shortcuts;
}

bool containsAll(const std::vector<keys::KeyCode>& have, const std::vector<keys::KeyCode>& need) {
  for (auto code : need) {
    bool found = false;
    for (auto h : have) found = found || h == code;
    if (!found) return false;
  }
  return true;
}

}  // namespace

std::string normalizePath(std::string_view path) {
  std::string out = js::trim(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  if (!out.empty() && (out.front() == '"' || out.front() == '\'')) out.erase(0, 1);
  if (!out.empty() && (out.back() == '"' || out.back() == '\'')) out.pop_back();
  return out;
}

std::string lexicalPath(std::string_view path, vm::proc::Platform platform) {
  const bool windows = platform == vm::proc::Platform::win32;
  std::vector<std::string> names;
  std::size_t climbs = 0;  // leading ".." of a relative path
  const bool absolute = !path.empty() && (path[0] == '/' || path[0] == '\\');
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/' && path[i] != '\\') continue;
    std::string name(path.substr(start, i - start));
    start = i + 1;
    if (windows) {
      // "c:" is a drive ("c:name" a name on it); elsewhere a colon starts a stream of the
      // same file.
      if (names.empty() && climbs == 0 && !absolute && name.size() >= 2 && name[1] == ':' &&
          std::isalpha(static_cast<unsigned char>(name[0]))) {
        names.push_back(name.substr(0, 2));
        name.erase(0, 2);
      }
      if (const auto colon = name.find(':'); colon != std::string::npos) name.erase(colon);
      if (name != "." && name != "..") {
        while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
      }
    }
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!names.empty()) {
        names.pop_back();
      } else if (!absolute) {
        ++climbs;
      }
      continue;
    }
    names.push_back(std::move(name));
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < climbs; ++i) out += i ? "/.." : "..";
  for (const auto& name : names) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
  }
  if (out.empty() && !path.empty()) out = ".";
  return out;
}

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

std::optional<std::string> commandProtectedReason(std::string_view command) {
  std::size_t start = 0;
  auto check = [](std::string_view piece) -> std::optional<std::string> {
    if (piece.empty()) return std::nullopt;
    if (auto reason = reasonOverSpellings(protectedConfigRules(), piece, {})) return reason;
    // The shell drops quotes inside a word too: '.claude'/settings.json is the same file.
    std::string unquoted;
    for (char c : piece) {
      if (c != '"' && c != '\'') unquoted.push_back(c);
    }
    if (unquoted.size() == piece.size() || unquoted.empty()) return std::nullopt;
    return reasonOverSpellings(protectedConfigRules(), unquoted, {});
  };
  while (start <= command.size()) {
    std::optional<JsRegex::Match> sep;
    try {
      sep = commandSeparators().exec(command, start);
    } catch (const JsRegexError&) {
      sep.reset();  // check the rest as one piece
    }
    const std::size_t end = sep ? sep->begin : command.size();
    if (auto reason = check(command.substr(start, end - start))) return reason;
    if (!sep || sep->end == sep->begin) break;
    start = sep->end;
  }
  return std::nullopt;
}

Classification classifyCommand(std::string_view command) {
  if (auto reason = firstReason(floorRules(), command)) return {ActionKind::Floor, *reason, false};
  return {ActionKind::Write, {}, false};
}

bool isSystemShortcut(std::string_view keyText) {
  const std::string trimmed = js::trim(keyText);
  if (matches(systemShortcutText(), trimmed)) return true;
  // Other spellings of the same keys ("alt + f4", "option+f4", "meta+r", "ctrl+alt+delete"):
  // compare what would be pressed, not how it is written.
  const keys::KeyComboResult parsed = keys::parseKeyCombo(keyText);
  if (!parsed.ok()) return false;
  std::vector<keys::KeyCode> pressed = parsed.combo->modifiers;
  pressed.push_back(parsed.combo->key);
  for (const auto& shortcut : systemShortcuts()) {
    if (containsAll(pressed, shortcut.codes)) return true;
  }
  return false;
}

Classification classifyDeviceAction(const DeviceAction& action, std::string_view home) {
  const Json& params = action.params;
  if (isReadAction(action.action)) return {ActionKind::Read, {}, false};
  if (action.action == "run_command") {
    const std::string command = params.value("command", std::string());
    if (auto reason = commandProtectedReason(command)) return permanentFloor(*reason);
    return classifyCommand(command);
  }
  if (action.action == "write_file") {
    const std::string path = params.value("path", std::string());
    if (auto reason = protectedConfigReasonAnySpelling(path, home)) return permanentFloor(*reason);
  }
  if (action.action == "desktop_act" && params.value("type", std::string()) == "key") {
    const auto key = json::getString(params, "key");
    if (key && isSystemShortcut(*key)) return {ActionKind::Floor, "sistem kısayolu", false};
  }
  return {ActionKind::Write, {}, false};
}

Classification classifyBrowserTarget(const Json& element, std::string_view act) {
  if (!element.is_object()) return {ActionKind::Write, {}, false};
  if (act == "type") {
    const auto type = json::getString(element, "type");
    const auto autocomplete = json::getString(element, "autocomplete").value_or("");
    bool secret = type && *type == "password";
    for (const char* token : {"one-time-code", "current-password", "new-password", "cc-"}) {
      secret = secret || autocomplete.find(token) != std::string::npos;
    }
    if (secret) return {ActionKind::Floor, "şifre / kart alanı", false};
  }
  if (act == "click") {
    const auto name = json::getString(element, "name");
    if (name && !name->empty() && matches(payOrSend(), *name)) {
      return {ActionKind::Floor, "ödeme / gönderme / silme düğmesi", false};
    }
  }
  return {ActionKind::Write, {}, false};
}

}  // namespace vm::device
