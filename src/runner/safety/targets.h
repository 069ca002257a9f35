#pragma once
// What a desktop key press or a browser click or typing would reach: system shortcuts, password
// and card fields, pay/send/delete buttons stay for the user.
#include <string_view>

#include "common/text/json.h"
#include "runner/safety/gate.h"

namespace vm::safety {

// A desktop key text that names a system shortcut (alt+f4, ctrl+alt+del, win+r, cmd+q,
// super+r) in any spelling the key parser accepts.
bool isSystemShortcut(std::string_view keyText);

// A browser element about to be typed into (act "type") or clicked (act "click"): password and
// card fields, pay/send/delete buttons are Floor.
Classification classifyBrowserTarget(const Json& element, std::string_view act);

}  // namespace vm::safety
