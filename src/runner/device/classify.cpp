#include "runner/device/classify.h"

#include "runner/device/action_table.h"

namespace vm::device {

using safety::ActionKind;
using safety::Classification;

Classification classifyDeviceAction(const DeviceAction& action, std::string_view home) {
  const ActionRow* row = rowOf(action);
  if (row && row->level == LevelClass::Read) return {ActionKind::Read, {}, false};
  if (row && row->classify) return row->classify(action.params, home);
  return {ActionKind::Write, {}, false};
}

}  // namespace vm::device
