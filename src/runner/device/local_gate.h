#pragma once
// The node's own safety gate in front of every device action, the browser-target check and the
// cleaning of error texts that go back to the office.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runner/device/device_action.h"
#include "runner/device/executors.h"
#include "runner/safety/levels.h"

namespace vm::device {

// nullopt: the action may run; else the Turkish refusal. `approvalId` counts only when it is a
// non-empty text. `home` resolves "~" and relative write paths for the protected check.
std::optional<std::string> localGate(const DeviceAction& action,
                                     const std::optional<std::string>& approvalId,
                                     safety::DeviceLevel level, bool hardFloor,
                                     std::string_view home = {});

// The native executors to use for this action: unchanged, except browserAct of a browser_act,
// which first reads the page and refuses password/card fields and pay/send/delete buttons while
// `hardFloorNow()` (read when the act runs; an empty function counts as on) is true. An approval
// does not lift this check.
NativeExecutors wrapNative(const DeviceAction& action, NativeExecutors native,
                           std::function<bool()> hardFloorNow);

// The guard wrapNative puts in front of browserAct (the browser_act row's).
NativeExecutors guardBrowserAct(NativeExecutors native, std::function<bool()> hardFloorNow);

// Replaces flags and variable assignments that would switch an agent's checks off with
// "[kısıtlı-bayrak]", collapses runs of blanks/tabs, trims. For every error text of a call.
std::string sanitizeAgentRefusal(std::string_view message);

}  // namespace vm::device
