#include "shell/computer_use/linux/x11_backend.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
// Xlib names its return type with a macro that would rewrite ours.
#undef Status

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <list>
#include <set>
#include <thread>
#include <unordered_map>

namespace vm::shell::cu {

namespace {
constexpr const char* kNoDisplay = "X ekranına bağlanılamadı";
}

// A key that types one keysym: its keycode and whether Shift must be down while it is pressed.
struct TypingKey {
  KeyCode code = 0;
  bool shift = false;
};

struct X11DesktopBackend::Connection {
  Display* display = nullptr;
  std::vector<KeyCode> spare;  // keycodes with no keysym, lent to characters the keymap lacks
  std::list<std::pair<unsigned long, KeyCode>> lent;  // keysym -> spare keycode, most recent first
  std::unordered_map<unsigned long, TypingKey>
      own;                          // keysym -> the keymap's key for it (level 1 or 2)
  KeyCode shiftCode = 0;            // a key of the Shift modifier, 0 when there is none
  std::set<KeyCode> lentThisBatch;  // borrowed keycodes that already typed something in this batch
  std::unordered_map<unsigned long, TypingKey> held;  // keysym -> key pressed and not yet released

  ~Connection() {
    if (!display) return;
    // Give the lent keycodes back their empty mapping.
    for (const auto& [sym, code] : lent) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(display, code, 2, none, 1);
    }
    XSync(display, False);
    XCloseDisplay(display);
  }

  bool isSpare(KeyCode code) const {
    return std::find(spare.begin(), spare.end(), code) != spare.end();
  }

  // Reads the keymap: on the first call the empty keycodes become the spare ones; every call
  // notes which keysyms have a key of their own (the layout may have changed since the last
  // batch) and which key is Shift. The spare keycodes are ours, whatever they hold now.
  void readKeymap() {
    int minCode = 0;
    int maxCode = 0;
    XDisplayKeycodes(display, &minCode, &maxCode);
    int perCode = 0;
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(minCode), maxCode - minCode + 1,
                                      &perCode);
    if (!map) return;
    const bool first = spare.empty() && lent.empty();
    own.clear();
    // Level 1 anywhere wins over level 2, and a lower keycode over a higher one.
    for (int level = 0; level < std::min(perCode, 2); ++level) {
      for (int code = minCode; code <= maxCode; ++code) {
        const KeySym sym = map[(code - minCode) * perCode + level];
        if (sym == NoSymbol || isSpare(static_cast<KeyCode>(code))) continue;
        own.try_emplace(sym, TypingKey{static_cast<KeyCode>(code), level == 1});
      }
    }
    if (first) {
      for (int code = maxCode; code >= minCode; --code) {
        const KeySym* syms = map + (code - minCode) * perCode;
        if (std::all_of(syms, syms + perCode, [](KeySym s) { return s == NoSymbol; })) {
          spare.push_back(static_cast<KeyCode>(code));
        }
      }
    }
    XFree(map);
    shiftCode = 0;
    if (XModifierKeymap* mods = XGetModifierMapping(display)) {
      for (int i = 0; i < mods->max_keypermod && shiftCode == 0; ++i) {
        shiftCode = mods->modifiermap[ShiftMapIndex * mods->max_keypermod + i];
      }
      XFreeModifiermap(mods);
    }
  }

  void beginBatch() {
    readKeymap();
    lentThisBatch.clear();
    held.clear();
  }

  // The key for a character of a typed text: its own key (with Shift for the second level),
  // else a borrowed one. Keys on further levels are borrowed too: which modifier reaches them
  // depends on the layout.
  TypingKey keyForCharacter(unsigned long sym) {
    auto it = own.find(sym);
    if (it != own.end() && (!it->second.shift || shiftCode != 0)) return it->second;
    return {borrow(sym), false};
  }

  // The key for a named key of a combination: the keymap's own without any modifier (letters
  // come as their lower-case keysyms), else a borrowed one.
  TypingKey keyForNamedKey(unsigned long sym) {
    auto it = own.find(sym);
    if (it != own.end()) return {it->second.code, false};
    KeyCode existing = XKeysymToKeycode(display, sym);
    if (existing != 0 && !isSpare(existing)) return {existing, false};
    return {borrow(sym), false};
  }

  // A spare keycode mapped to `sym`. A keycode that typed something in this batch is never
  // mapped anew in it: the receiving window may read those key presses only after the new
  // mapping is in place, and would then read them as the new character. When all are taken,
  // the events so far are flushed and the windows get a moment to read them before the least
  // recently used keycode is lent again. The mapping is kept after the batch (clients read the
  // keymap lazily, so restoring at once could turn keys still in their queues into nothing);
  // all are restored when the connection closes.
  KeyCode borrow(unsigned long sym) {
    for (auto it = lent.begin(); it != lent.end(); ++it) {
      if (it->first == sym) {
        lent.splice(lent.begin(), lent, it);
        lentThisBatch.insert(it->second);
        return it->second;
      }
    }
    KeyCode code = 0;
    if (lent.size() < spare.size()) {
      code = spare[lent.size()];
    } else {
      auto reusable = leastRecentlyUsedFree();
      if (reusable == lent.end()) {
        XSync(display, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        lentThisBatch.clear();
        reusable = leastRecentlyUsedFree();
      }
      if (reusable == lent.end()) return 0;
      code = reusable->second;
      lent.erase(reusable);
    }
    KeySym both[2] = {sym, sym};  // the same symbol with or without shift
    XChangeKeyboardMapping(display, code, 2, both, 1);
    XSync(display, False);
    lent.emplace_front(sym, code);
    lentThisBatch.insert(code);
    return code;
  }

  // The least recently used lent keycode that neither typed in this batch nor is held down.
  std::list<std::pair<unsigned long, KeyCode>>::iterator leastRecentlyUsedFree() {
    for (auto it = lent.rbegin(); it != lent.rend(); ++it) {
      const KeyCode code = it->second;
      const bool down = std::any_of(held.begin(), held.end(),
                                    [&](const auto& h) { return h.second.code == code; });
      if (!down && !lentThisBatch.contains(code)) return std::prev(it.base());
    }
    return lent.end();
  }

  // Presses or releases the key for `sym`; false when there is none. A release uses the key of
  // its press. Shift is held around a second-level press only: the press carries the state the
  // window reads the character with.
  bool send(unsigned long sym, bool character, bool up) {
    TypingKey key;
    auto pressed = held.find(sym);
    if (up && pressed != held.end()) {
      key = pressed->second;
      held.erase(pressed);
    } else {
      key = character ? keyForCharacter(sym) : keyForNamedKey(sym);
    }
    if (key.code == 0) return false;
    if (up) {
      XTestFakeKeyEvent(display, key.code, False, CurrentTime);
      return true;
    }
    if (key.shift) XTestFakeKeyEvent(display, shiftCode, True, CurrentTime);
    XTestFakeKeyEvent(display, key.code, True, CurrentTime);
    if (key.shift) XTestFakeKeyEvent(display, shiftCode, False, CurrentTime);
    held[sym] = key;
    return true;
  }
};

X11DesktopBackend::X11DesktopBackend(std::string displayName)
    : displayName_(std::move(displayName)) {}

X11DesktopBackend::~X11DesktopBackend() = default;

X11DesktopBackend::Connection* X11DesktopBackend::connection(std::string& error) {
  if (connection_) return connection_.get();
  const char* name = displayName_.empty() ? nullptr : displayName_.c_str();
  Display* display = XOpenDisplay(name);
  if (!display) {
    error = kNoDisplay;
    return nullptr;
  }
  int event = 0;
  int errorBase = 0;
  int major = 0;
  int minor = 0;
  if (!XTestQueryExtension(display, &event, &errorBase, &major, &minor)) {
    XCloseDisplay(display);
    error = "XTest eklentisi yok";
    return nullptr;
  }
  connection_ = std::make_unique<Connection>();
  connection_->display = display;
  return connection_.get();
}

bool X11DesktopBackend::moveCursor(std::int32_t x, std::int32_t y) {
  std::lock_guard lock(mutex_);
  std::string error;
  Connection* c = connection(error);
  if (!c) return false;
  XTestFakeMotionEvent(c->display, DefaultScreen(c->display), x, y, CurrentTime);
  XSync(c->display, False);
  return true;
}

Status X11DesktopBackend::sendMouse(const std::vector<MouseInput>& events) {
  std::lock_guard lock(mutex_);
  std::string error;
  Connection* c = connection(error);
  if (!c) return Status::failure(error);
  auto click = [&](unsigned button, bool down) {
    XTestFakeButtonEvent(c->display, button, down, CurrentTime);
  };
  for (const auto& e : events) {
    switch (e.kind) {
      case MouseInputKind::LeftDown:
        click(1, true);
        break;
      case MouseInputKind::LeftUp:
        click(1, false);
        break;
      case MouseInputKind::RightDown:
        click(3, true);
        break;
      case MouseInputKind::RightUp:
        click(3, false);
        break;
      case MouseInputKind::Wheel: {
        // X scrolls in notches: button 4 away from the user, 5 toward; a zero amount scrolls not.
        if (e.data == 0) break;
        const unsigned button = e.data > 0 ? 4 : 5;
        const int notches = std::max(1, std::abs(e.data) / 120);
        for (int i = 0; i < notches; ++i) {
          click(button, true);
          click(button, false);
        }
        break;
      }
    }
  }
  XSync(c->display, False);
  return Status::success();
}

std::size_t X11DesktopBackend::sendKeyboard(const std::vector<KeyInput>& events) {
  std::lock_guard lock(mutex_);
  std::string error;
  Connection* c = connection(error);
  if (!c) return 0;
  c->beginBatch();
  std::size_t sent = 0;
  char16_t high = 0;
  for (const auto& e : events) {
    unsigned long sym = 0;
    if (!e.unicode) {
      sym = keysymForVirtualKey(e.vk);
    } else if (e.unit >= 0xD800 && e.unit <= 0xDBFF) {
      high = e.unit;  // the pair types once, on the low half
      ++sent;
      continue;
    } else {
      char32_t cp = e.unit;
      if (e.unit >= 0xDC00 && e.unit <= 0xDFFF) {
        cp = high ? 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (e.unit - 0xDC00)
                  : 0xFFFD;
      }
      if (e.up) high = 0;
      sym = keysymForCodePoint(cp);
    }
    if (sym == 0 || !c->send(sym, e.unicode, e.up)) break;
    ++sent;
  }
  // Our connection has no windows: the only events it gets are the mapping notices, dropped here.
  XSync(c->display, True);
  return sent;
}

Result<RgbaImage> X11DesktopBackend::capturePrimaryScreen() {
  using R = Result<RgbaImage>;
  std::lock_guard lock(mutex_);
  std::string error;
  Connection* c = connection(error);
  if (!c) return R::failure(error);
  const int screen = DefaultScreen(c->display);
  const unsigned width = static_cast<unsigned>(DisplayWidth(c->display, screen));
  const unsigned height = static_cast<unsigned>(DisplayHeight(c->display, screen));
  XImage* image = XGetImage(c->display, RootWindow(c->display, screen), 0, 0, width, height,
                            AllPlanes, ZPixmap);
  if (!image) return R::failure("ekran görüntüsü okunamadı");
  RgbaImage out;
  out.width = width;
  out.height = height;
  out.rgba.resize(static_cast<std::size_t>(width) * height * 4);
  auto channel = [](unsigned long pixel, unsigned long mask) -> unsigned char {
    if (mask == 0) return 0;
    int shift = __builtin_ctzl(mask);
    unsigned long max = mask >> shift;
    return static_cast<unsigned char>(((pixel & mask) >> shift) * 255 / max);
  };
  std::size_t at = 0;
  for (unsigned y = 0; y < height; ++y) {
    for (unsigned x = 0; x < width; ++x) {
      unsigned long p = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
      out.rgba[at++] = static_cast<char>(channel(p, image->red_mask));
      out.rgba[at++] = static_cast<char>(channel(p, image->green_mask));
      out.rgba[at++] = static_cast<char>(channel(p, image->blue_mask));
      out.rgba[at++] = static_cast<char>(0xFF);
    }
  }
  XDestroyImage(image);
  return R::success(std::move(out));
}

Status X11DesktopBackend::openUrl(const std::string& url) { return spawnDetached("xdg-open", url); }

}  // namespace vm::shell::cu
