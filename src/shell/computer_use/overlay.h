#pragma once
// The click-through cursor overlay window beside the mouse cursor. Made on first use, then only
// moved, shown and hidden; every window operation goes through the platform, which carries it
// out on its event loop.
#include "shell/computer_use/records.h"
#include "shell/platform/platform.h"

namespace vm::shell::cu {

inline constexpr const char* kOverlayLabel = "cursor-overlay";
inline constexpr const char* kOverlayEvent = "cursor-update";

// The window's top-left corner for a cursor point: 14 px right of and below it, never past
// 16384 on either axis, never left of / above 14.
std::int32_t overlayCorner(std::int32_t coordinate);

WindowOptions overlayWindowOptions(const Platform& platform);

// Hides for `visible` false or the action "cursor_hide"; otherwise creates the window when
// missing, moves it, shows it and sends it the payload. The only error is a failed creation.
Status showCursorOverlay(Platform& platform, const CursorOverlayPayload& payload);
void hideCursorOverlay(Platform& platform);

}  // namespace vm::shell::cu
