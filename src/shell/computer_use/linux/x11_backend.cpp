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
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <set>
#include <unordered_map>

namespace vm::shell::cu {

namespace {
constexpr const char* kNoDisplay = "X ekranına bağlanılamadı";

// How long a window may take to answer that it has read the keys typed so far. A window that is
// busy for longer gets no more of the text: what it has not read could still turn into other
// characters.
constexpr int kPongWaitMs = 5000;

// Errors of our own display while a window is looked at that may be gone meanwhile; those of
// any other display go to the handler that was there before.
Display* trappedDisplay = nullptr;
bool trappedError = false;
XErrorHandler previousHandler = nullptr;

int trapError(Display* display, XErrorEvent* event) {
  if (display == trappedDisplay) {
    trappedError = true;
    return 0;
  }
  return previousHandler ? previousHandler(display, event) : 0;
}

// Runs `look` with X errors of `display` noted instead of ending the process; false when any came.
template <typename Look>
bool withoutErrors(Display* display, Look&& look) {
  static std::mutex trapMutex;
  std::lock_guard lock(trapMutex);
  XSync(display, False);
  trappedDisplay = display;
  trappedError = false;
  previousHandler = XSetErrorHandler(trapError);
  look();
  XSync(display, False);
  XSetErrorHandler(previousHandler);
  trappedDisplay = nullptr;
  return !trappedError;
}
}  // namespace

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
  // Borrowed keycodes that typed something a receiving window may not have read yet, with
  // the windows that got them; kept across batches until those windows confirm they read them.
  std::map<KeyCode, std::set<Window>> unread;
  Atom wmProtocols = None;
  Atom wmPing = None;
  long pingSerial = 0;
  std::optional<Window> batchTarget;  // keyTarget() of this batch, once asked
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
    held.clear();
    batchTarget.reset();
    if (wmProtocols == None) {
      wmProtocols = XInternAtom(display, "WM_PROTOCOLS", False);
      wmPing = XInternAtom(display, "_NET_WM_PING", False);
    }
  }

  // The window that receives the keys: the top-level that answers pings above the focus, else
  // the focus itself (None when the keyboard follows the pointer or nothing has it).
  Window keyTarget() {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    if (focus == None || focus == PointerRoot) return None;
    const Window root = DefaultRootWindow(display);
    Window found = None;
    withoutErrors(display, [&] {
      for (Window w = focus; w != None && w != root && found == None;) {
        if (answersPing(w)) found = w;
        Window parent = None;
        Window rootReturn = None;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display, w, &rootReturn, &parent, &children, &count)) break;
        if (children) XFree(children);
        w = parent;
      }
    });
    return found != None ? found : focus;
  }

  bool answersPing(Window w) {
    Atom* protocols = nullptr;
    int count = 0;
    if (!XGetWMProtocols(display, w, &protocols, &count)) return false;
    const bool yes = std::find(protocols, protocols + count, wmPing) != protocols + count;
    XFree(protocols);
    return yes;
  }

  // Asks `w` whether it has handled everything sent to it so far (_NET_WM_PING: its client
  // answers in turn, after the key events queued before the ping). True when it answered, or
  // when it is gone (nobody reads for it any more).
  bool readEverything(Window w) {
    bool supports = false;
    const bool exists = withoutErrors(display, [&] { supports = answersPing(w); });
    if (!exists) return true;
    if (!supports) return false;
    const Window root = DefaultRootWindow(display);
    const long serial = ++pingSerial;
    XSelectInput(display, root, SubstructureNotifyMask);
    XEvent ping{};
    ping.xclient.type = ClientMessage;
    ping.xclient.window = w;
    ping.xclient.message_type = wmProtocols;
    ping.xclient.format = 32;
    ping.xclient.data.l[0] = static_cast<long>(wmPing);
    ping.xclient.data.l[1] = serial;
    ping.xclient.data.l[2] = static_cast<long>(w);
    bool sent = withoutErrors(display, [&] { XSendEvent(display, w, False, NoEventMask, &ping); });
    bool answered = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPongWaitMs);
    while (sent && !answered) {
      while (!answered && XPending(display)) {
        XEvent e;
        XNextEvent(display, &e);
        answered = e.type == ClientMessage && e.xclient.message_type == wmProtocols &&
                   static_cast<Atom>(e.xclient.data.l[0]) == wmPing &&
                   e.xclient.data.l[1] == serial;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (answered || left.count() <= 0) break;
      pollfd p{ConnectionNumber(display), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
    XSelectInput(display, root, NoEventMask);
    return answered;
  }

  // Every window that got keys on borrowed keycodes has read them: they may be lent anew.
  bool confirmRead() {
    std::set<Window> windows;
    for (const auto& [code, targets] : unread) windows.insert(targets.begin(), targets.end());
    for (Window w : windows) {
      if (w == None || !readEverything(w)) return false;
    }
    unread.clear();
    return true;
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

  // A spare keycode mapped to `sym`. A keycode whose key presses the receiving window may not
  // have read yet is never mapped anew: a window reads a key press with the mapping it knows when
  // it handles it (Xlib takes a map change in as soon as the notice reaches it, ahead of key
  // presses still queued), so it would read them as the new character. When every spare keycode
  // is taken that way, the windows are asked to confirm they have handled all key presses so
  // far; without that answer no keycode is lent again and the text is cut short there (0).
  // The mapping is kept after the batch (clients read the keymap lazily, so restoring at once
  // could turn keys still in their queues into nothing); all are restored when the connection
  // closes.
  KeyCode borrow(unsigned long sym) {
    KeyCode code = 0;
    for (auto it = lent.begin(); it != lent.end() && code == 0; ++it) {
      if (it->first == sym) {
        lent.splice(lent.begin(), lent, it);
        code = lent.front().second;
      }
    }
    if (code == 0) {
      if (lent.size() < spare.size()) {
        code = spare[lent.size()];
      } else {
        auto reusable = leastRecentlyUsedFree();
        if (reusable == lent.end()) {
          XSync(display, False);
          if (!confirmRead()) return 0;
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
    }
    if (!batchTarget) batchTarget = keyTarget();
    unread[code].insert(*batchTarget);
    return code;
  }

  // The least recently used lent keycode that has no unread key press and is not held down.
  std::list<std::pair<unsigned long, KeyCode>>::iterator leastRecentlyUsedFree() {
    for (auto it = lent.rbegin(); it != lent.rend(); ++it) {
      const KeyCode code = it->second;
      const bool down = std::any_of(held.begin(), held.end(),
                                    [&](const auto& h) { return h.second.code == code; });
      if (!down && !unread.contains(code)) return std::prev(it.base());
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
