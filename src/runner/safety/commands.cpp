#include "runner/safety/commands.h"

#include <vector>

#include "runner/base/jsregex.h"
#include "runner/safety/pattern_rules.h"
#include "runner/safety/protected_paths.h"

namespace vm::safety {
namespace {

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

const JsRegex& commandSeparators() {
  static const JsRegex re(R"re([\s;&|<>()=]+)re");
  return re;
}

}  // namespace

std::optional<std::string> commandProtectedReason(std::string_view command) {
  std::size_t start = 0;
  auto check = [](std::string_view piece) -> std::optional<std::string> {
    if (piece.empty()) return std::nullopt;
    if (auto reason = protectedConfigReasonAnySpelling(piece, {})) return reason;
    // The shell drops quotes inside a word too: '.claude'/settings.json is the same file.
    std::string unquoted;
    for (char c : piece) {
      if (c != '"' && c != '\'') unquoted.push_back(c);
    }
    if (unquoted.size() == piece.size() || unquoted.empty()) return std::nullopt;
    return protectedConfigReasonAnySpelling(unquoted, {});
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

}  // namespace vm::safety
