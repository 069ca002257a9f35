#pragma once
// The tray icon with its fixed menu, the main window's close request and quitting.
#include "shell/app/supervision.h"

namespace vm::shell {

// Items top to bottom; the captions never change after setup.
std::vector<TrayMenuItem> trayMenuItems();

// Builds the tray and registers its handlers; an error ends start-up.
Status buildTray(const Runtime& rt);

// The one way the shell ends: the runner's group first (its own shutdown, then SIGKILL), the
// overlay hidden, then the event loop. The tray's "Çıkış" and termination signals take it. It
// returns at once; the rest follows on the scheduler and the main thread. Later calls do nothing.
void quitShell(const Runtime& rt);

void onTrayMenuEvent(const Runtime& rt, const std::string& id);
void onTrayIconEvent(const Runtime& rt, const TrayIconEvent& event);
// A close request hides the main window instead.
WindowEventReply onMainWindowEvent(const Runtime& rt, const WindowEvent& event);

}  // namespace vm::shell
