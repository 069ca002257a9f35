#pragma once
// What one device action is (read, write or floor), from the safety room's tables.
#include <string_view>

#include "runner/device/device_action.h"
#include "runner/safety/gate.h"

namespace vm::device {

// Read / write / floor of a validated action. `home` resolves "~" and relative paths for the
// protected-configuration check of write_file.
safety::Classification classifyDeviceAction(const DeviceAction& action, std::string_view home = {});

}  // namespace vm::device
