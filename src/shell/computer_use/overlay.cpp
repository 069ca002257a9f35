#include "shell/computer_use/overlay.h"

#include <algorithm>

namespace vm::shell::cu {

std::int32_t overlayCorner(std::int32_t coordinate) {
  return std::min(std::max(coordinate, 0), 16370) + 14;
}

WindowOptions overlayWindowOptions(const Platform& platform) {
  WindowOptions o;
  o.label = kOverlayLabel;
  o.url = platform.ownOrigin() + "/cursor-overlay.html";
  o.title = "Velmoran İmleç";
  o.width = 260;
  o.height = 52;
  o.visible = false;
  o.decorations = false;
  o.transparent = true;
  o.alwaysOnTop = true;
  o.skipTaskbar = true;
  o.resizable = false;
  o.focus = false;
  return o;
}

Status showCursorOverlay(Platform& platform, const CursorOverlayPayload& payload) {
  if ((payload.visible && !*payload.visible) || payload.action == "cursor_hide") {
    hideCursorOverlay(platform);
    return Status::success();
  }
  if (!platform.hasWindow(kOverlayLabel)) {
    Status created = platform.createWindow(overlayWindowOptions(platform));
    if (!created) return Status::failure("İmleç katmanı açılamadı: " + created.error);
    platform.setIgnoreCursorEvents(kOverlayLabel, true);
  }
  platform.setIgnoreCursorEvents(kOverlayLabel, true);
  platform.setPosition(kOverlayLabel, overlayCorner(payload.x), overlayCorner(payload.y));
  platform.showWindow(kOverlayLabel);
  // The payload travels as data; the page parses it, nothing is spliced into script.
  platform.emit(kOverlayLabel, kOverlayEvent, toJson(payload));
  return Status::success();
}

void hideCursorOverlay(Platform& platform) {
  if (platform.hasWindow(kOverlayLabel)) platform.hideWindow(kOverlayLabel);
}

}  // namespace vm::shell::cu
