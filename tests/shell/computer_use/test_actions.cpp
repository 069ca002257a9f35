#include "shell/computer_use/actions.h"

#include <gtest/gtest.h>

#include <future>

#include "shell/computer_use/capture.h"
#include "shell/computer_use/commands.h"
#include "shell/computer_use/fake/fake_backend.h"
#include "shell/computer_use/open_url.h"
#include "shell/computer_use/overlay.h"
#include "shell/platform/fake/fake_platform.h"

namespace vm::shell::cu {
namespace {

using K = MouseInputKind;

struct ComputerUseTest : ::testing::Test {
  FakePlatform platform;
  FakeDesktopBackend backend;
  Desktop desktop{platform, backend};

  Result<DesktopActionResult> act(std::string type, std::optional<int> x = {},
                                  std::optional<int> y = {}) {
    DesktopActionRequest r;
    r.type = std::move(type);
    r.x = x;
    r.y = y;
    return computerUseAct(desktop, r);
  }
  Result<DesktopActionResult> act(DesktopActionRequest r) {
    return computerUseAct(desktop, std::move(r));
  }
  bool overlayVisible() {
    std::lock_guard lock(platform.mutex);
    auto it = platform.windows.find(kOverlayLabel);
    return it != platform.windows.end() && it->second.visible;
  }
};

TEST_F(ComputerUseTest, ClickMovesOverlayThenCursorThenClicks) {
  DesktopActionRequest r;
  r.type = "click";
  r.x = 640;
  r.y = 360;
  r.agentId = "ajan";
  auto result = act(r);
  ASSERT_TRUE(result) << result.error;
  EXPECT_EQ(serializeDesktopActionResult(*result.value),
            R"({"ok":true,"action":"click","x":640,"y":360})");
  auto calls = backend.snapshot();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].what, "move");
  EXPECT_EQ(calls[0].x, 640);
  EXPECT_EQ(calls[1].mouse, (std::vector<MouseInput>{{K::LeftDown, 0}, {K::LeftUp, 0}}));
  std::lock_guard lock(platform.mutex);
  const auto& w = platform.windows.at(kOverlayLabel);
  EXPECT_TRUE(w.visible && w.ignoreCursorEvents);
  EXPECT_FALSE(w.options.focus || w.options.decorations || w.options.resizable);
  EXPECT_TRUE(w.options.transparent && w.options.alwaysOnTop && w.options.skipTaskbar);
  EXPECT_EQ(w.options.width, 260);
  EXPECT_EQ(w.options.height, 52);
  EXPECT_EQ(w.options.url, platform.origin + "/cursor-overlay.html");
  EXPECT_EQ(*w.options.x, 654);
  EXPECT_EQ(*w.options.y, 374);
  ASSERT_EQ(platform.emits.size(), 1u);
  EXPECT_EQ(platform.emits[0].event, "cursor-update");
  EXPECT_EQ(vm::json::dump(platform.emits[0].payload),
            R"({"x":640,"y":360,"action":"click","label":null,"agentId":"ajan","visible":true})");
}

TEST_F(ComputerUseTest, MouseAndWheelTable) {
  struct Case {
    std::string type;
    std::optional<int> deltaY;
    std::vector<MouseInput> events;
  };
  const Case cases[] = {
      {"double_click", {}, {{K::LeftDown, 0}, {K::LeftUp, 0}, {K::LeftDown, 0}, {K::LeftUp, 0}}},
      {"right_click", {}, {{K::RightDown, 0}, {K::RightUp, 0}}},
      {"scroll", {}, {{K::Wheel, -120}}},
      {"scroll", 5000, {{K::Wheel, 2000}}},
      {"scroll", -5000, {{K::Wheel, -2000}}},
      {"scroll", 0, {{K::Wheel, 0}}},
      {"scroll", 240, {{K::Wheel, 240}}},
  };
  for (const auto& c : cases) {
    backend.calls.clear();
    DesktopActionRequest r;
    r.type = c.type;
    r.deltaY = c.deltaY;
    ASSERT_TRUE(act(r)) << c.type;
    auto calls = backend.snapshot();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].mouse, c.events) << c.type;
  }
  backend.mouseError = "no display";
  EXPECT_EQ(act("click").error, "Fare girdisi iletilemedi: no display");
}

TEST_F(ComputerUseTest, CoordinateChecksAndHide) {
  EXPECT_EQ(act("click", 16385, 0).error, "Koordinat sınır dışı (0..=16384): 16385");
  EXPECT_EQ(act("click", -1, 99999).error, "Koordinat sınır dışı (0..=16384): -1");
  EXPECT_EQ(act("click", 5, 20000).error, "Koordinat sınır dışı (0..=16384): 20000");
  EXPECT_TRUE(backend.snapshot().empty());
  EXPECT_FALSE(platform.hasWindow(kOverlayLabel));
  ASSERT_TRUE(act("click", 16384, 0));
  EXPECT_TRUE(overlayVisible());
  auto hidden = act("cursor_hide", 99999, -3);
  ASSERT_TRUE(hidden);
  EXPECT_EQ(serializeDesktopActionResult(*hidden.value),
            R"({"ok":true,"action":"cursor_hide","x":99999,"y":-3})");
  EXPECT_FALSE(overlayVisible());
  backend.calls.clear();
  auto lone = act("click", -7);  // one coordinate: no check, no overlay, no move
  ASSERT_TRUE(lone);
  EXPECT_EQ(serializeDesktopActionResult(*lone.value),
            R"({"ok":true,"action":"click","x":-7,"y":null})");
  EXPECT_EQ(backend.snapshot().size(), 1u);
  backend.moveOk = false;
  EXPECT_EQ(act("move", 1, 1).error, "SetCursorPos başarısız");
  backend.moveOk = true;
  EXPECT_EQ(act("Click", 1, 1).error, "Desteklenmeyen masaüstü eylemi: Click");
  EXPECT_TRUE(act("cursor_show"));
}

TEST_F(ComputerUseTest, KeysAndTyping) {
  DesktopActionRequest r;
  r.type = "key";
  EXPECT_EQ(act(r).error, "Gönderilecek tuş (key) eksik");
  r.key = "";
  EXPECT_EQ(act(r).error, "Tuş adı boş olamaz");
  r.key = "ctrl+Foo";
  EXPECT_EQ(act(r).error, "Desteklenmeyen tuş: Foo");
  r.key = "ctrl+shift+t";
  ASSERT_TRUE(act(r));
  auto calls = backend.snapshot();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].keys, (std::vector<KeyInput>{{0x11, 0, false, false},
                                                  {0x10, 0, false, false},
                                                  {0x54, 0, false, false},
                                                  {0x54, 0, false, true},
                                                  {0x10, 0, false, true},
                                                  {0x11, 0, false, true}}));
  backend.keyboardAccepts = 5;
  EXPECT_EQ(act(r).error, "Tuş bileşimi gönderilemedi");
  backend.keyboardAccepts.reset();

  DesktopActionRequest t;
  t.type = "type";
  EXPECT_EQ(act(t).error, "Yazılacak metin (text) eksik");
  t.text = "";
  backend.calls.clear();
  ASSERT_TRUE(act(t));
  EXPECT_TRUE(backend.snapshot().empty());
  t.text = "a\xc3\xa7\n\xf0\x9f\x98\x80";  // a ç LF 😀
  ASSERT_TRUE(act(t));
  auto keys = backend.snapshot().at(0).keys;
  std::vector<std::uint16_t> units;
  for (std::size_t i = 0; i < keys.size(); i += 2) {
    EXPECT_TRUE(keys[i].unicode && !keys[i].up && keys[i + 1].up &&
                keys[i + 1].unit == keys[i].unit);
    units.push_back(keys[i].unit);
  }
  EXPECT_EQ(units, (std::vector<std::uint16_t>{'a', 0xE7, '\n', 0xD83D, 0xDE00}));
  backend.keyboardAccepts = 3;
  EXPECT_EQ(act(t).error, "Klavye girdisi tam iletilemedi");
}

TEST_F(ComputerUseTest, OverlayShowHideAndPosition) {
  EXPECT_EQ(overlayCorner(-50), 14);
  EXPECT_EQ(overlayCorner(20000), 16384);
  EXPECT_EQ(overlayCorner(16370), 16384);
  EXPECT_EQ(overlayCorner(16371), 16384);
  EXPECT_EQ(overlayCorner(100), 114);
  hideCursorOverlay(platform);  // nothing to hide: nothing is created
  ASSERT_TRUE(showCursorOverlay(platform, {1, 2, "move", {}, {}, false}));
  EXPECT_FALSE(platform.hasWindow(kOverlayLabel));
  ASSERT_TRUE(showCursorOverlay(platform, {-50, 20000, "Cursor_hide", {}, {}, {}}));
  EXPECT_TRUE(overlayVisible());
  ASSERT_TRUE(showCursorOverlay(platform, {1, 2, "cursor_hide", {}, {}, true}));
  EXPECT_FALSE(overlayVisible());
  ASSERT_TRUE(showCursorOverlay(platform, {3, 4, " move", {}, {}, {}}));  // reused, not rebuilt
  EXPECT_TRUE(overlayVisible());
  std::lock_guard lock(platform.mutex);
  ASSERT_EQ(platform.emits.size(), 2u);
  EXPECT_EQ(platform.emits[0].payload["x"], -50);
  EXPECT_EQ(platform.emits[0].payload["y"], 20000);
}

TEST_F(ComputerUseTest, PageCommandsReadPayload) {
  auto missing = desktopCursorOverlayCommand(platform, R"({"other":1})");
  EXPECT_EQ(missing.error, "command desktop_cursor_overlay missing required key payload");
  EXPECT_EQ(desktopComputerUseActCommand(desktop, "[1]").error,
            "command desktop_computer_use_act missing required key payload");
  EXPECT_EQ(desktopComputerUseActCommand(desktop, R"({"payload":null})").error,
            "invalid args `payload` for command `desktop_computer_use_act`: invalid type: null, "
            "expected struct "
            "DesktopActionRequest");
  EXPECT_EQ(desktopCursorOverlayCommand(platform, R"({"payload":[10,20,"click",null,null,null,7]})")
                .error,
            "invalid args `payload` for command `desktop_cursor_overlay`: invalid length 7, "
            "expected fewer elements "
            "in array");
  EXPECT_FALSE(platform.hasWindow(kOverlayLabel));
  auto shown =
      desktopCursorOverlayCommand(platform, R"({"payload":[10,20,"click",null,null,null]})");
  ASSERT_TRUE(shown.ok) << shown.error;
  EXPECT_TRUE(shown.value.is_null());
  EXPECT_TRUE(overlayVisible());
  auto acted = desktopComputerUseActCommand(desktop, R"({"payload":{"type":"cursor_hide"}})");
  ASSERT_TRUE(acted.ok);
  EXPECT_EQ(vm::json::dump(acted.value), R"({"ok":true,"action":"cursor_hide","x":null,"y":null})");
  EXPECT_FALSE(overlayVisible());
  EXPECT_EQ(desktopComputerUseActCommand(desktop, R"({"payload":{"type":"fly"}})").error,
            "Desteklenmeyen masaüstü eylemi: fly");
}

TEST_F(ComputerUseTest, ScreenshotCommandAndOpenUrl) {
  std::promise<InvokeResult> answer;
  desktopScreenshotCommand(backend, [&](InvokeResult r) { answer.set_value(std::move(r)); });
  auto r = answer.get_future().get();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["mimeType"], "image/png");
  EXPECT_EQ(r.value["width"], 2);
  EXPECT_EQ(r.value["height"], 1);
  EXPECT_EQ(r.value["dataBase64"].get<std::string>().rfind("iVBORw0KGgo", 0), 0u);  // PNG signature

  backend.image = Result<RgbaImage>::failure("no display");
  std::promise<InvokeResult> failed;
  desktopScreenshotCommand(backend, [&](InvokeResult x) { failed.set_value(std::move(x)); });
  EXPECT_EQ(failed.get_future().get().error, "Ekran görüntüsü alınamadı: no display");

  for (const char* bad : {"HTTPS://a", " https://a", "ftp://a", "http:/", "mailto:x"}) {
    EXPECT_EQ(openExternalUrl(backend, bad).error,
              "Yalnız http:// veya https:// adresleri açılabilir")
        << bad;
  }
  EXPECT_TRUE(openExternalUrl(backend, "http://"));
  backend.openError = "no handler";
  EXPECT_EQ(openExternalUrl(backend, "https://x/ a\"b").error, "Adres açılamadı: no handler");
  EXPECT_EQ(backend.snapshot().back().url, "https://x/ a\"b");
}

}  // namespace
}  // namespace vm::shell::cu
