#include "shell/app/commands.h"
#include "shell/app/group_end.h"
#include "shell/app/shell_app.h"
#include "shell/app/tray.h"
#include "shell/context/config.h"
#include "shell_fixture.h"

namespace vm::shell {
namespace {

using testing::writeFile;

class ShellCoreStartup : public testing::ShellFixture {
 protected:
  std::filesystem::path folder() { return dir / "appdata" / "app.velmoran.desktop"; }
  void writeSettings(const std::string& json) { writeFile(folder() / "ayarlar.json", json); }
  void storeToken(const std::string& token) {
    fake->secrets[folder() / "token.secret"] = token;
    writeFile(folder() / "token.secret", "marker");
  }
  // Runs the shell on the fake: main window, setup; returns the exit code.
  int start(DesktopServices desktop = {}) {
    app = std::make_unique<ShellApp>(fake, std::move(desktop), scheduler);
    const int code = app->run();
    if (app->runtime().state) {
      state = app->runtime().state;
      rt = app->runtime();
    }
    return code;
  }
  std::string mainUrl() { return fake->windows["main"].url; }
  // A paired shell whose overlay hiding is counted in overlayHides.
  void startPairedCountingHides() {
    writeSettings(R"({"panel_url":"https://p","device_id":"d","token":"tok"})");
    DesktopServices desktop;
    desktop.hideCursorOverlay = [this](Platform&) { ++overlayHides; };
    start(std::move(desktop));
  }
  std::unique_ptr<ShellApp> app;
};

TEST_F(ShellCoreStartup, UnpairedShellShowsThePairingPage) {
  EXPECT_EQ(start(), 0);
  EXPECT_EQ(mainUrl(), "velmoran://localhost/pair.html");
  EXPECT_EQ(fake->windows["main"].options.width, 1280);
  EXPECT_EQ(fake->windows["main"].options.height, 820);
  EXPECT_EQ(fake->windows["main"].options.title, "Velmoran");
  EXPECT_EQ(state->status(), "offline");
  EXPECT_TRUE(fake->spawns.empty());
  EXPECT_EQ(state->settingsPath, folder() / "ayarlar.json");
  EXPECT_EQ(state->nodeConfigPath, folder() / "dugum.json");
  EXPECT_EQ(state->runnerProgram, dir / "resources" / "runner" / "velmoran-node");
}

TEST_F(ShellCoreStartup, PairedShellStartsTheRunnerAndShowsThePanel) {
  writeFile(dir / "resources" / "runner" / "velmoran-node", "runner");
  writeSettings(R"({"panel_url":"https://p.example//","device_id":"d","token_in_keyring":true})");
  storeToken("tok");
  DesktopServices desktop;
  desktop.startBridge = [](std::shared_ptr<Platform>) {
    return Result<DesktopBridgeInfo>::success({"http://127.0.0.1:4000", std::string(64, 'a')});
  };
  start(std::move(desktop));
  EXPECT_EQ(mainUrl(), "https://p.example/app");
  ASSERT_EQ(fake->spawns.size(), 1u);
  EXPECT_EQ(fake->spawns[0].extraEnv.at("VELMORAN_DESKTOP_BRIDGE_TOKEN"), std::string(64, 'a'));
  EXPECT_EQ(state->status(), "online");
}

TEST_F(ShellCoreStartup, PartialPairings) {
  // Token and address but no device id: the panel, and a start that changes nothing.
  writeSettings(R"({"panel_url":"https://p.example","token":"tok"})");
  DesktopServices failingBridge;
  failingBridge.startBridge = [](std::shared_ptr<Platform>) {
    return Result<DesktopBridgeInfo>::failure("Masaüstü köprüsü dinlenemedi: x");
  };
  start(std::move(failingBridge));
  EXPECT_EQ(mainUrl(), "https://p.example/app");
  EXPECT_TRUE(fake->spawns.empty());
  EXPECT_FALSE(state->bridgeUrl);
  EXPECT_FALSE(state->bridgeToken);
}

TEST_F(ShellCoreStartup, AddressThatIsNotAUrlKeepsTheStartPage) {
  writeSettings(R"({"panel_url":"ofis","device_id":"d","token":"tok"})");
  start();
  EXPECT_EQ(mainUrl(), "velmoran://localhost/index.html");
  EXPECT_EQ(fake->spawns.size(), 1u);
}

TEST_F(ShellCoreStartup, UnresolvableFoldersFallBack) {
  fake->appData.reset();
  fake->resources.reset();
  start();
  EXPECT_EQ(state->settingsPath, std::filesystem::path(".") / "ayarlar.json");
  EXPECT_FALSE(state->runnerProgram);
}

TEST_F(ShellCoreStartup, TrayFailureEndsStartUp) {
  writeSettings(R"({"panel_url":"https://p","device_id":"d","token":"tok"})");
  fake->failTray = true;
  EXPECT_EQ(start(), 101);
  EXPECT_TRUE(fake->spawns.empty());
}

TEST_F(ShellCoreStartup, ServesTheStartPageAsNotFound) {
  start();
  ASSERT_TRUE(fake->pageServer);
  EXPECT_EQ(fake->pageServer(PageRequest{"GET", "velmoran://localhost/index.html"}).status, 404);
}

TEST_F(ShellCoreStartup, TrayMenuAndIcon) {
  start();
  ASSERT_TRUE(fake->tray);
  EXPECT_EQ(fake->tray->tooltip, "Velmoran");
  std::vector<std::string> captions;
  for (const auto& item : fake->tray->items)
    captions.push_back(item.id + ":" + item.text + (item.enabled ? "" : "(off)"));
  EXPECT_EQ(captions, (std::vector<std::string>{
                          "status:Velmoran — Hazır(off)", ":", "open_panel:Paneli aç",
                          "toggle_pause:Duraklat (Ajanları durdur)", "terminal:Terminale izin ver",
                          "check_update:Güncellemeleri denetle",
                          "repair:Bilgisayarı yeniden bağla...", ":", "quit:Çıkış"}));

  auto& main = fake->windows["main"];
  fake->trayIconEvent({TrayIconEventKind::Click, MouseButton::Left, ButtonState::Up});
  EXPECT_FALSE(main.visible);
  fake->trayIconEvent({TrayIconEventKind::Click, MouseButton::Right, ButtonState::Up});
  fake->trayIconEvent({TrayIconEventKind::Click, MouseButton::Left, ButtonState::Down});
  fake->trayIconEvent({TrayIconEventKind::DoubleClick, MouseButton::Left, ButtonState::Up});
  EXPECT_FALSE(main.visible);
  fake->trayIconEvent({TrayIconEventKind::Click, MouseButton::Left, ButtonState::Up});
  EXPECT_TRUE(main.visible && main.focused);

  // Closing only hides.
  EXPECT_TRUE(fake->requestClose("main").preventClose);
  EXPECT_TRUE(fake->hasWindow("main"));
  EXPECT_FALSE(fake->windows["main"].visible);

  fake->clickTrayItem("check_update");
  EXPECT_TRUE(fake->windows["main"].visible);
  EXPECT_TRUE(fake->httpCalls.empty());

  fake->clickTrayItem("terminal");
  EXPECT_EQ(state->settings.allow_terminal, true);
  fake->clickTrayItem("terminal");
  EXPECT_EQ(state->settings.allow_terminal, false);

  fake->navigate("main", "https://p/app");
  fake->hideWindow("main");
  fake->clickTrayItem("repair");
  EXPECT_EQ(fake->windows["main"].url, "velmoran://localhost/pair.html");
  EXPECT_TRUE(fake->windows["main"].visible && fake->windows["main"].focused);
  fake->clickTrayItem("status");
  EXPECT_FALSE(fake->quitCode);
}

TEST_F(ShellCoreStartup, QuitStopsTheRunnerThenHidesTheOverlayThenExits) {
  writeSettings(R"({"panel_url":"https://p","device_id":"d","token":"tok"})");
  std::vector<std::string> order;
  DesktopServices desktop;
  desktop.hideCursorOverlay = [&](Platform&) {
    order.push_back(fake->lastChild()->killed() ? "overlay-after-stop" : "overlay-first");
  };
  start(std::move(desktop));
  fake->clickTrayItem("quit");
  EXPECT_EQ(order, std::vector<std::string>{"overlay-after-stop"});
  EXPECT_TRUE(fake->lastChild()->terminated());
  EXPECT_EQ(fake->quitCode, 0);
}

TEST_F(ShellCoreStartup, QuitWaitsForAStubbornRunnerWithoutHoldingTheEventLoop) {
  startPairedCountingHides();
  auto child = fake->lastChild();
  child->exitOnTerminate.reset();
  fake->clickTrayItem("quit");
  EXPECT_TRUE(child->terminated());
  EXPECT_FALSE(fake->quitCode);
  // The loop still answers meanwhile; a second request and a resume change nothing.
  fake->requestQuit();
  fake->clickTrayItem("toggle_pause");
  fake->clickTrayItem("toggle_pause");
  EXPECT_EQ(fake->spawns.size(), 1u);
  for (int i = 0; i < 99; ++i) ASSERT_TRUE(scheduler->fire(kGracePoll));
  EXPECT_FALSE(fake->quitCode);
  EXPECT_EQ(overlayHides, 1);  // the pause's only
  ASSERT_TRUE(scheduler->fire(kGracePoll));
  EXPECT_TRUE(child->killed());
  EXPECT_EQ(overlayHides, 2);
  EXPECT_EQ(fake->quitCode, 0);
}

TEST_F(ShellCoreStartup, TerminationSignalsTakeTheQuitPath) {
  startPairedCountingHides();
  ASSERT_TRUE(fake->quitRequestHandler);
  fake->requestQuit();
  EXPECT_TRUE(fake->lastChild()->terminated());
  EXPECT_FALSE(state->runnerChild);
  EXPECT_EQ(overlayHides, 1);
  EXPECT_EQ(fake->quitCode, 0);
}

TEST_F(ShellCoreStartup, TheShellLetsGoOfItsPlatform) {
  // Commands, tray and window handlers live in the platform; none of them may own it, or the
  // shell's whole state leaks at exit.
  writeSettings(R"({"panel_url":"https://p","device_id":"d","token":"tok"})");
  start();
  ASSERT_TRUE(fake->commandHandler && fake->trayMenuHandler && fake->windows["main"].handler);
  const std::weak_ptr<Platform> weak = fake;
  auto platform = std::exchange(fake, std::make_shared<FakePlatform>());  // the fixture's own
  rt = {};
  app.reset();
  ASSERT_FALSE(pendingDelays().empty());  // the runner's watch, which must not own it either
  platform.reset();
  waitUntil([&] { return weak.expired(); });
}

TEST_F(ShellCoreStartup, PauseFromTheTrayHidesTheOverlayWindow) {
  writeSettings(R"({"panel_url":"https://p","device_id":"d","token":"tok"})");
  start();
  fake->createWindow(WindowOptions{.label = "cursor-overlay"});
  fake->clickTrayItem("toggle_pause");
  EXPECT_TRUE(state->paused);
  EXPECT_FALSE(fake->windows["cursor-overlay"].visible);
  fake->windows.erase("main");
  EXPECT_EQ(startLogin(rt).dump(), R"({"ok":false,"error":"Pencere bulunamadı"})");
}

}  // namespace
}  // namespace vm::shell
