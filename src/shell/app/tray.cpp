#include "shell/app/tray.h"

#include "shell/context/config.h"

namespace vm::shell {
namespace {

const std::string kMain(context::kMainWindow);

void showAndFocusMain(Platform& platform) {
  if (!platform.hasWindow(kMain)) return;
  platform.showWindow(kMain);
  platform.focusWindow(kMain);
}

void repair(Platform& platform) {
  if (!platform.hasWindow(kMain)) return;
  platform.navigate(kMain, context::localPageUrl(platform.ownOrigin(), "pair.html"));
  platform.showWindow(kMain);
  platform.focusWindow(kMain);
}

}  // namespace

void quitShell(const Runtime& rt) {
  // A second request while the runner ends would otherwise find no runner and leave at once.
  if (rt.state->quitting.exchange(true)) return;
  // The runner gets its own shutdown before the shell goes, so nothing of it outlives us; the
  // event loop keeps running meanwhile.
  stopRunnerForQuit(rt, [weak = std::weak_ptr<Platform>(rt.platform), hide = rt.hideCursorOverlay] {
    const auto platform = weak.lock();
    if (!platform) return;
    platform->runOnMainThread([platform, hide] {
      if (hide) hide();
      platform->quit(0);
    });
  });
}

std::vector<TrayMenuItem> trayMenuItems() {
  return {
      {"status", "Velmoran — Hazır", false},
      TrayMenuItem::separator(),
      {"open_panel", "Paneli aç", true},
      {"toggle_pause", "Duraklat (Ajanları durdur)", true},
      {"terminal", "Terminale izin ver", true},
      {"check_update", "Güncellemeleri denetle", true},
      {"repair", "Bilgisayarı yeniden bağla...", true},
      TrayMenuItem::separator(),
      {"quit", "Çıkış", true},
  };
}

Status buildTray(const Runtime& rt) {
  TraySpec spec;
  spec.tooltip = "Velmoran";
  spec.items = trayMenuItems();
  rt.platform->setTrayMenuHandler([weak = WeakRuntime(rt)](const std::string& id) {
    if (auto rt = weak.lock()) onTrayMenuEvent(*rt, id);
  });
  rt.platform->setTrayIconHandler([weak = WeakRuntime(rt)](const TrayIconEvent& e) {
    if (auto rt = weak.lock()) onTrayIconEvent(*rt, e);
  });
  return rt.platform->createTray(spec);
}

void onTrayMenuEvent(const Runtime& rt, const std::string& id) {
  if (id == "quit") {
    quitShell(rt);
  } else if (id == "repair") {
    repair(*rt.platform);
  } else if (id == "terminal") {
    bool allowed = false;
    {
      std::lock_guard lock(rt.state->settingsMutex);
      allowed = rt.state->settings.allow_terminal.value_or(false);
    }
    toggleTerminal(rt, !allowed);
  } else if (id == "open_panel" || id == "check_update") {
    showAndFocusMain(*rt.platform);
  } else if (id == "toggle_pause") {
    (void)togglePause(rt);
  }
}

void onTrayIconEvent(const Runtime& rt, const TrayIconEvent& event) {
  if (event.kind != TrayIconEventKind::Click || event.button != MouseButton::Left ||
      event.state != ButtonState::Up) {
    return;
  }
  Platform& platform = *rt.platform;
  if (!platform.hasWindow(kMain)) return;
  if (platform.isVisible(kMain) == true) {
    platform.hideWindow(kMain);
  } else {
    platform.showWindow(kMain);
    platform.focusWindow(kMain);
  }
}

WindowEventReply onMainWindowEvent(const Runtime& rt, const WindowEvent& event) {
  if (event.kind != WindowEventKind::CloseRequested) return {};
  rt.platform->hideWindow(kMain);
  return WindowEventReply{true};
}

}  // namespace vm::shell
