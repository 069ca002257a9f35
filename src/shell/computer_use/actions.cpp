#include "shell/computer_use/actions.h"

#include <algorithm>

#include "common/text/keys.h"
#include "shell/computer_use/overlay.h"

namespace vm::shell::cu {

namespace {

std::optional<std::string> coordinateFault(const DesktopActionRequest& r) {
  for (std::int32_t v : {*r.x, *r.y}) {
    if (static_cast<std::uint32_t>(v) > static_cast<std::uint32_t>(kMaxCoordinate)) {
      return "Koordinat sınır dışı (0..=16384): " + std::to_string(v);
    }
  }
  return std::nullopt;
}

// Clicks and the wheel cannot fail on every system; where input cannot reach any display the
// action says so instead of reporting a click that never happened.
Status mouse(DesktopBackend& backend, std::vector<MouseInput> events) {
  Status s = backend.sendMouse(events);
  if (!s) return Status::failure("Fare girdisi iletilemedi: " + s.error);
  return s;
}

Status pressKey(DesktopBackend& backend, const std::optional<std::string>& key) {
  if (!key) return Status::failure("Gönderilecek tuş (key) eksik");
  auto parsed = keys::parseKeyCombo(*key);
  if (!parsed.ok()) return Status::failure(parsed.error);
  auto events = keyComboEvents(parsed.combo->modifiers, parsed.combo->key);
  if (backend.sendKeyboard(events) != events.size())
    return Status::failure("Tuş bileşimi gönderilemedi");
  return Status::success();
}

Status typeText(DesktopBackend& backend, const std::optional<std::string>& text) {
  if (!text) return Status::failure("Yazılacak metin (text) eksik");
  auto events = typingEvents(*text);
  if (events.empty()) return Status::success();
  if (backend.sendKeyboard(events) != events.size())
    return Status::failure("Klavye girdisi tam iletilemedi");
  return Status::success();
}

}  // namespace

std::vector<KeyInput> keyComboEvents(const std::vector<std::uint16_t>& modifiers,
                                     std::uint16_t key) {
  std::vector<KeyInput> events;
  for (auto m : modifiers) events.push_back({m, 0, false, false});
  events.push_back({key, 0, false, false});
  events.push_back({key, 0, false, true});
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it)
    events.push_back({*it, 0, false, true});
  return events;
}

std::vector<KeyInput> typingEvents(std::string_view s) {
  std::vector<KeyInput> events;
  auto add = [&](char16_t unit) {
    events.push_back({0, unit, true, false});
    events.push_back({0, unit, true, true});
  };
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    char32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k <= extra && i + static_cast<std::size_t>(k) < s.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
    }
    i += static_cast<std::size_t>(extra) + 1;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      add(static_cast<char16_t>(0xD800 + (cp >> 10)));
      add(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      add(static_cast<char16_t>(cp));
    }
  }
  return events;
}

Status performDesktopAction(DesktopBackend& backend, const DesktopActionRequest& r) {
  if (r.x && r.y) {
    if (auto fault = coordinateFault(r)) return Status::failure(*fault);
    if (!backend.moveCursor(*r.x, *r.y)) return Status::failure("SetCursorPos başarısız");
  }
  using K = MouseInputKind;
  const std::string& t = r.type;
  if (t == "move" || t == "cursor_show" || t == "cursor_hide") return Status::success();
  if (t == "click") return mouse(backend, {{K::LeftDown, 0}, {K::LeftUp, 0}});
  if (t == "double_click")
    return mouse(backend, {{K::LeftDown, 0}, {K::LeftUp, 0}, {K::LeftDown, 0}, {K::LeftUp, 0}});
  if (t == "right_click") return mouse(backend, {{K::RightDown, 0}, {K::RightUp, 0}});
  if (t == "scroll")
    return mouse(backend, {{K::Wheel, r.deltaY ? std::clamp(*r.deltaY, -2000, 2000) : -120}});
  if (t == "key") return pressKey(backend, r.key);
  if (t == "type") return typeText(backend, r.text);
  return Status::failure("Desteklenmeyen masaüstü eylemi: " + t);
}

Result<DesktopActionResult> computerUseAct(const Desktop& desktop, DesktopActionRequest r) {
  using R = Result<DesktopActionResult>;
  if (r.type == "cursor_hide") {
    hideCursorOverlay(desktop.platform);
    return R::success({true, r.type, r.x, r.y});
  }
  if (r.x && r.y) {
    if (auto fault = coordinateFault(r)) return R::failure(*fault);
    // A failed overlay never stops the action: the user still gets the input.
    (void)showCursorOverlay(desktop.platform, {*r.x, *r.y, r.type, r.label, r.agentId, true});
  }
  Status done = performDesktopAction(desktop.backend, r);
  if (!done) return R::failure(done.error);
  return R::success({true, std::move(r.type), r.x, r.y});
}

std::string serializeDesktopActionResult(const DesktopActionResult& result) {
  return vm::json::dump(toJson(result));
}

}  // namespace vm::shell::cu
