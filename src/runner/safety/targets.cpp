#include "runner/safety/targets.h"

#include <vector>

#include "common/text/jstext.h"
#include "common/text/keys.h"
#include "runner/base/jsregex.h"
#include "runner/safety/pattern_rules.h"

namespace vm::safety {
namespace {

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

}  // namespace vm::safety
