#pragma once
// One desktop action: checks the target point, moves the overlay there, moves the cursor and
// sends the input. Blocks the calling thread until the input has been handed to the system.
#include <string>
#include <vector>

#include "shell/computer_use/backend.h"
#include "shell/computer_use/records.h"
#include "shell/platform/platform.h"

namespace vm::shell::cu {

inline constexpr std::int32_t kMaxCoordinate = 16384;

// Everything an action reaches: the windows (overlay) and the input backend. Both outlive it.
struct Desktop {
  Platform& platform;
  DesktopBackend& backend;
};

Result<DesktopActionResult> computerUseAct(const Desktop& desktop, DesktopActionRequest request);

// Moves the cursor (when both coordinates are given) and sends the action's input.
Status performDesktopAction(DesktopBackend& backend, const DesktopActionRequest& request);

// The keyboard batch of a combination: modifiers down in order, key down, key up, modifiers up
// in reverse order.
std::vector<KeyInput> keyComboEvents(const std::vector<std::uint16_t>& modifiers,
                                     std::uint16_t key);
// Unicode down/up per UTF-16 code unit of the (valid UTF-8) text.
std::vector<KeyInput> typingEvents(std::string_view utf8);

std::string serializeDesktopActionResult(const DesktopActionResult& result);

}  // namespace vm::shell::cu
