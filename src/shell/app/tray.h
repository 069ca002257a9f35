#pragma once
// The tray icon with its fixed menu, and the main window's close request.
#include "shell/app/supervision.h"

namespace vm::shell {

// Items top to bottom; the captions never change after setup.
std::vector<TrayMenuItem> trayMenuItems();

// Builds the tray and registers its handlers; an error ends start-up.
Status buildTray(const Runtime& rt);

void onTrayMenuEvent(const Runtime& rt, const std::string& id);
void onTrayIconEvent(const Runtime& rt, const TrayIconEvent& event);
// A close request hides the main window instead.
WindowEventReply onMainWindowEvent(const Runtime& rt, const WindowEvent& event);

}  // namespace vm::shell
