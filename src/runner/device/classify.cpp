#include "runner/device/classify.h"

#include <string>

#include "runner/safety/commands.h"
#include "runner/safety/protected_paths.h"
#include "runner/safety/targets.h"

namespace vm::device {

using safety::ActionKind;
using safety::Classification;

Classification classifyDeviceAction(const DeviceAction& action, std::string_view home) {
  const Json& params = action.params;
  if (isReadAction(action.action)) return {ActionKind::Read, {}, false};
  if (action.action == "run_command") {
    const std::string command = params.value("command", std::string());
    if (auto reason = safety::commandProtectedReason(command)) {
      return safety::permanentFloor(*reason);
    }
    return safety::classifyCommand(command);
  }
  if (action.action == "write_file") {
    const std::string path = params.value("path", std::string());
    if (auto reason = safety::protectedConfigReasonAnySpelling(path, home)) {
      return safety::permanentFloor(*reason);
    }
  }
  if (action.action == "desktop_act" && params.value("type", std::string()) == "key") {
    const auto key = json::getString(params, "key");
    if (key && safety::isSystemShortcut(*key)) return {ActionKind::Floor, "sistem kısayolu", false};
  }
  return {ActionKind::Write, {}, false};
}

}  // namespace vm::device
