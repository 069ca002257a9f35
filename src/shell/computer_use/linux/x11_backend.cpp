#include "shell/computer_use/linux/x11_backend.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
// Xlib names its return type with a macro that would rewrite ours.
#undef Status

#include <algorithm>
#include <cstdlib>
#include <list>

namespace vm::shell::cu {

namespace {
constexpr const char* kNoDisplay = "X ekranına bağlanılamadı";
}

struct X11DesktopBackend::Connection {
  Display* display = nullptr;
  std::vector<KeyCode> spare;           // keycodes with no keysym, lent to typed characters
  std::list<std::pair<unsigned long, KeyCode>> lent;  // keysym -> spare keycode, most recent first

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

  void findSpareKeycodes() {
    int minCode = 0;
    int maxCode = 0;
    XDisplayKeycodes(display, &minCode, &maxCode);
    int perCode = 0;
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &perCode);
    if (!map) return;
    for (int code = maxCode; code >= minCode; --code) {
      const KeySym* syms = map + (code - minCode) * perCode;
      if (std::all_of(syms, syms + perCode, [](KeySym s) { return s == NoSymbol; })) {
        spare.push_back(static_cast<KeyCode>(code));
      }
    }
    XFree(map);
  }

  // A keycode that types `sym`: the keymap's own, else a spare one mapped to it. The mapping is
  // kept after the batch (clients read the keymap lazily, so restoring at once could turn keys
  // still in their queues into nothing); the least recently used one is lent out again and all
  // are restored when the connection closes.
  KeyCode keycodeFor(unsigned long sym, bool allowExisting) {
    if (allowExisting) {
      KeyCode existing = XKeysymToKeycode(display, sym);
      if (existing != 0) return existing;
    }
    for (auto it = lent.begin(); it != lent.end(); ++it) {
      if (it->first == sym) {
        lent.splice(lent.begin(), lent, it);
        return it->second;
      }
    }
    KeyCode code = 0;
    if (lent.size() < spare.size()) {
      code = spare[lent.size()];
    } else if (!lent.empty()) {
      code = lent.back().second;
      lent.pop_back();
    } else {
      return 0;
    }
    KeySym both[2] = {sym, sym};  // the same symbol with or without shift
    XChangeKeyboardMapping(display, code, 2, both, 1);
    XSync(display, False);
    lent.emplace_front(sym, code);
    return code;
  }
};

X11DesktopBackend::X11DesktopBackend(std::string displayName) : displayName_(std::move(displayName)) {}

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
  connection_->findSpareKeycodes();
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
  auto click = [&](unsigned button, bool down) { XTestFakeButtonEvent(c->display, button, down, CurrentTime); };
  for (const auto& e : events) {
    switch (e.kind) {
      case MouseInputKind::LeftDown: click(1, true); break;
      case MouseInputKind::LeftUp: click(1, false); break;
      case MouseInputKind::RightDown: click(3, true); break;
      case MouseInputKind::RightUp: click(3, false); break;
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
  std::size_t sent = 0;
  char16_t high = 0;
  for (const auto& e : events) {
    KeyCode code = 0;
    if (!e.unicode) {
      unsigned long sym = keysymForVirtualKey(e.vk);
      code = sym ? c->keycodeFor(sym, true) : 0;
    } else if (e.unit >= 0xD800 && e.unit <= 0xDBFF) {
      high = e.unit;  // the pair types once, on the low half
      ++sent;
      continue;
    } else {
      char32_t cp = e.unit;
      if (e.unit >= 0xDC00 && e.unit <= 0xDFFF) {
        cp = high ? 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (e.unit - 0xDC00) : 0xFFFD;
      }
      if (e.up) high = 0;
      code = c->keycodeFor(keysymForCodePoint(cp), false);
    }
    if (code == 0) break;
    XTestFakeKeyEvent(c->display, code, e.up ? False : True, CurrentTime);
    ++sent;
  }
  XSync(c->display, False);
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
  XImage* image = XGetImage(c->display, RootWindow(c->display, screen), 0, 0, width, height, AllPlanes, ZPixmap);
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
