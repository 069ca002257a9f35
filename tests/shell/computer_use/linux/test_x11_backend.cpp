#include "shell/computer_use/linux/x11_backend.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/text/base64.h"
#include "shell/computer_use/actions.h"
#include "shell/computer_use/capture.h"
#include "shell/platform/fake/fake_platform.h"

// X11 last: its macros (Status, Bool, None) would rewrite names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#undef Status
#undef Bool
#undef None

namespace vm::shell::cu {
namespace {

TEST(X11Backend, WithoutADisplayEveryActionFails) {
  X11DesktopBackend backend(":9876");
  FakePlatform platform;
  Desktop desktop{platform, backend};
  DesktopActionRequest click;
  click.type = "click";
  EXPECT_EQ(computerUseAct(desktop, click).error,
            "Fare girdisi iletilemedi: X ekranına bağlanılamadı");
  click.x = 1;
  click.y = 2;
  EXPECT_EQ(computerUseAct(desktop, click).error, "SetCursorPos başarısız");
  DesktopActionRequest type;
  type.type = "type";
  type.text = "a";
  EXPECT_EQ(computerUseAct(desktop, type).error, "Klavye girdisi tam iletilemedi");
  EXPECT_EQ(captureScreenshot(backend).error,
            "Ekran görüntüsü alınamadı: X ekranına bağlanılamadı");
}

TEST(X11Backend, KeysymTables) {
  EXPECT_EQ(keysymForVirtualKey(0x54), static_cast<unsigned long>(XK_t));
  EXPECT_EQ(keysymForVirtualKey(0x35), static_cast<unsigned long>(XK_5));
  EXPECT_EQ(keysymForVirtualKey(0x7B), static_cast<unsigned long>(XK_F12));
  EXPECT_EQ(keysymForVirtualKey(0x11), static_cast<unsigned long>(XK_Control_L));
  EXPECT_EQ(keysymForVirtualKey(0x5B), static_cast<unsigned long>(XK_Super_L));
  EXPECT_EQ(keysymForVirtualKey(0x21), static_cast<unsigned long>(XK_Prior));
  EXPECT_EQ(keysymForVirtualKey(0x07), 0u);
  EXPECT_EQ(keysymForCodePoint('a'), static_cast<unsigned long>(XK_a));
  EXPECT_EQ(keysymForCodePoint(0xE9), static_cast<unsigned long>(XK_eacute));
  EXPECT_EQ(keysymForCodePoint('\n'), static_cast<unsigned long>(XK_Return));
  EXPECT_EQ(keysymForCodePoint(0x20AC), 0x10020ACu);
  EXPECT_EQ(keysymForCodePoint(0x1F600), 0x101F600u);
}

TEST(X11Backend, OpenerGetsTheAddressAsOneArgumentAndNoDescriptors) {
  auto dir = std::filesystem::temp_directory_path() / ("vm-open-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto fifo = dir / "out";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);  // deliberately not close-on-exec
  auto script = dir / "opener";
  {
    std::ofstream s(script);
    s << "#!/bin/sh\n{ echo \"$#\"; echo \"$1\"; [ -e /proc/$$/fd/" << leak[1]
      << " ] && echo leaked || echo clean; } > " << fifo.string() << "\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const std::string url = "https://example.com/a b;touch " + (dir / "pwned").string() + " $(id)";
  ASSERT_TRUE(spawnDetached(script.string(), url));
  std::ifstream in(fifo);  // blocks until the child opens the other end
  std::string count;
  std::string arg;
  std::string fds;
  std::getline(in, count);
  std::getline(in, arg);
  std::getline(in, fds);
  EXPECT_EQ(count, "1");
  EXPECT_EQ(arg, url);
  EXPECT_EQ(fds, "clean");
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
  ::close(leak[0]);
  ::close(leak[1]);
  EXPECT_EQ(spawnDetached((dir / "missing").string(), "x").error, "No such file or directory");
  std::filesystem::remove_all(dir);
}

// --- Under a display (Xvfb in CI) -------------------------------------------------------------

struct X11Display : ::testing::Test {
  Display* d = nullptr;
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set";
    // The server refuses connections while it resets after its last client left (the previous
    // test's), which takes a while after a keymap change: give it up to 5 s to come back.
    for (int attempt = 0; attempt < 250 && !(d = XOpenDisplay(nullptr)); ++attempt)
      ::poll(nullptr, 0, 20);
    ASSERT_NE(d, nullptr);
  }
  void TearDown() override {
    if (d) XCloseDisplay(d);
  }
  Window makeWindow(int x, int y, unsigned w, unsigned h, unsigned long background) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = background;
    a.event_mask = KeyPressMask | StructureNotifyMask | ExposureMask;
    Window win = XCreateWindow(d, DefaultRootWindow(d), x, y, w, h, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
    XMapRaised(d, win);
    XEvent e;
    do {
      XNextEvent(d, &e);
    } while (e.type != MapNotify);
    XSync(d, False);
    return win;
  }
  // The next event within 5 s, or false.
  bool nextEvent(XEvent& e) {
    while (!XPending(d)) {
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
    }
    XNextEvent(d, &e);
    return true;
  }
};

TEST_F(X11Display, MovesThePointer) {
  X11DesktopBackend backend;
  ASSERT_TRUE(backend.moveCursor(123, 45));
  Window root;
  Window child;
  int rx = 0;
  int ry = 0;
  int wx = 0;
  int wy = 0;
  unsigned mask = 0;
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
  EXPECT_EQ(rx, 123);
  EXPECT_EQ(ry, 45);
}

char32_t codePointOf(KeySym sym) {
  if (sym == XK_Return) return '\n';
  if (sym >= 0x1000000) return static_cast<char32_t>(sym - 0x1000000);
  return static_cast<char32_t>(sym);
}

TEST_F(X11Display, TypesTextAndCombinationsIntoAWindow) {
  Window win = makeWindow(0, 0, 200, 100, BlackPixel(d, DefaultScreen(d)));
  XSetInputFocus(d, win, RevertToParent, CurrentTime);
  XSync(d, False);
  X11DesktopBackend backend;
  auto events = typingEvents("Hi é€😀\n");
  ASSERT_EQ(backend.sendKeyboard(events), events.size());
  auto combo = keyComboEvents({0x11}, 0x41);  // ctrl+a
  ASSERT_EQ(backend.sendKeyboard(combo), combo.size());
  const std::u32string expected = U"Hi é€😀\n";
  std::u32string typed;
  bool sawCtrlA = false;
  XEvent e;
  while (!sawCtrlA && nextEvent(e)) {
    if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
    if (e.type != KeyPress) continue;
    char buf[16];
    KeySym sym = NoSymbol;
    XLookupString(&e.xkey, buf, sizeof buf, &sym, nullptr);
    if ((e.xkey.state & ControlMask) && (sym == XK_a || sym == XK_A)) {
      sawCtrlA = true;
    } else if (!IsModifierKey(sym)) {  // Shift comes with the capital
      typed += codePointOf(sym);
    }
  }
  EXPECT_EQ(typed, expected);
  EXPECT_TRUE(sawCtrlA);
}

// More distinct characters than the keymap has empty keycodes, most of them on keys of their own
// (some behind Shift), the rest borrowed: the Greek and Cyrillic letters alone outnumber the
// empty keycodes, so borrowed ones must be lent again within the batch. The window is busy: it
// handles each key press a while after it came, as a loaded machine would. A keycode is lent
// again only once the window confirmed it handled the key presses before (it answers pings), so
// the text arrives exact; a window that cannot confirm gets an exact beginning of the text and
// the typing reports that not all of it went.
TEST_F(X11Display, TypesMoreDistinctCharactersThanSpareKeycodesIntoABusyWindow) {
  const std::u32string expected =
      U"abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789 çğıöşü ÇĞİÖŞÜ "
      U"αβγδεζηθικλμνξοπρστυφχψω абвгдежзийклмнопрстуфхцчшщъыьэюя!? ΑΒΓΔΕΖΗΘΙΚΛΜΝΞΟΠΡΣΤΥΦΧΨΩ";
  int minCode = 0;
  int maxCode = 0;
  XDisplayKeycodes(d, &minCode, &maxCode);
  int perCode = 0;
  KeySym* map =
      XGetKeyboardMapping(d, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &perCode);
  ASSERT_NE(map, nullptr);
  std::size_t empty = 0;
  for (int code = minCode; code <= maxCode; ++code) {
    const KeySym* syms = map + (code - minCode) * perCode;
    empty += std::all_of(syms, syms + perCode, [](KeySym s) { return s == NoSymbol; });
  }
  XFree(map);
  ASSERT_LT(empty, 56u) << "the Greek and Cyrillic letters must outnumber the empty keycodes";
  std::string utf8;
  for (char32_t cp : expected) {
    if (cp < 0x80) {
      utf8 += static_cast<char>(cp);
    } else if (cp < 0x800) {
      utf8 += static_cast<char>(0xC0 | (cp >> 6));
      utf8 += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      FAIL() << "only one- and two-byte characters here";
    }
  }
  const auto events = typingEvents(utf8);
  const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  Atom ping = XInternAtom(d, "_NET_WM_PING", False);

  for (const bool answersPing : {true, false}) {
    SCOPED_TRACE(answersPing ? "a window that answers pings" : "a window that does not");
    Window win = makeWindow(0, 0, 200, 100, BlackPixel(d, DefaultScreen(d)));
    if (answersPing) XSetWMProtocols(d, win, &ping, 1);
    XSetInputFocus(d, win, RevertToParent, CurrentTime);
    XSync(d, False);
    // Xlib loads the keymap at its first lookup and loses map changes that arrive meanwhile; a
    // window in use has long loaded it.
    XKeysymToKeycode(d, XK_a);
    X11DesktopBackend backend;
    std::atomic<bool> done{false};
    std::size_t sent = 0;
    std::thread typist([&] {
      sent = backend.sendKeyboard(events);
      done = true;
    });
    std::u32string typed;
    XEvent e;
    // Until the whole text came, or the typing ended and nothing more is queued.
    while (typed.size() < expected.size()) {
      if (done && !XPending(d)) {
        XSync(d, False);
        if (!XPending(d)) break;
      }
      if (!nextEvent(e)) break;
      if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
      if (e.type == ClientMessage && e.xclient.message_type == protocols &&
          static_cast<Atom>(e.xclient.data.l[0]) == ping) {
        e.xclient.window = DefaultRootWindow(d);
        XSendEvent(d, DefaultRootWindow(d), False,
                   SubstructureNotifyMask | SubstructureRedirectMask, &e);
        XFlush(d);
        continue;
      }
      if (e.type != KeyPress) continue;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // busy with the last key
      char buf[16];
      KeySym sym = NoSymbol;
      XLookupString(&e.xkey, buf, sizeof buf, &sym, nullptr);
      if (!IsModifierKey(sym)) typed += codePointOf(sym);
    }
    typist.join();
    XDestroyWindow(d, win);
    XSync(d, False);
    if (answersPing) {
      EXPECT_EQ(sent, events.size());
      EXPECT_EQ(typed, expected);
    } else {
      EXPECT_LT(sent, events.size());
      EXPECT_GT(typed.size(), 0u);
      EXPECT_EQ(typed, expected.substr(0, typed.size())) << "a character came out as another";
    }
  }
}

RgbaImage decodePng(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  RgbaImage out;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return out;
  image.format = PNG_FORMAT_RGBA;
  out.width = image.width;
  out.height = image.height;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr);
  return out;
}

TEST_F(X11Display, ScreenshotShowsAWindowOfKnownColour) {
  Visual* visual = DefaultVisual(d, DefaultScreen(d));
  ASSERT_EQ(visual->red_mask, 0xFF0000u) << "test expects a 24-bit TrueColor screen";
  makeWindow(20, 30, 64, 48, 0x3366CC);
  X11DesktopBackend backend;
  auto shot = captureScreenshot(backend);
  ASSERT_TRUE(shot) << shot.error;
  EXPECT_EQ(shot.value->width, static_cast<unsigned>(DisplayWidth(d, DefaultScreen(d))));
  auto png = base64::decode(shot.value->dataBase64);
  ASSERT_TRUE(png.has_value());
  RgbaImage image = decodePng(*png);
  ASSERT_EQ(image.width, shot.value->width);
  ASSERT_EQ(image.height, shot.value->height);
  auto pixel = [&](unsigned x, unsigned y) {
    const auto* p = reinterpret_cast<const unsigned char*>(image.rgba.data()) +
                    (static_cast<std::size_t>(y) * image.width + x) * 4;
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(pixel(40, 50), (std::array<int, 4>{0x33, 0x66, 0xCC, 0xFF}));
  EXPECT_EQ(pixel(83, 77), (std::array<int, 4>{0x33, 0x66, 0xCC, 0xFF}));
}

}  // namespace
}  // namespace vm::shell::cu
