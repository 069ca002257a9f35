#pragma once
// One device action of an office `call`: the record and its limits.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/text/json.h"
#include "runner/base/schema.h"

namespace vm::device {

struct ActionRow;  // action_table.h

inline constexpr std::size_t DEVICE_READ_MAX_BYTES = 1048576;  // read_file / write_file content
inline constexpr std::size_t DEVICE_OUTPUT_MAX_BYTES = 65536;  // run_command, both streams
inline constexpr int DEVICE_COMMAND_MAX_SEC = 120;
inline constexpr int DEVICE_COMMAND_DEFAULT_SEC = 60;
inline constexpr std::size_t DEVICE_LIST_MAX_ENTRIES = 500;

// An action of the read class (action_table.h): allowed at every level.
bool isReadAction(std::string_view action);

// A validated action: `params` holds only the fields the action lists (unknown ones dropped).
struct DeviceAction {
  std::string action;  // "read_file", "list_dir", ..., "desktop_act"
  Json params = Json::object();
  const ActionRow* row = nullptr;  // set by parseDeviceAction; else looked up by name
};

// Validates {"action": <text>, "params": <object, absent = {}>}. The first problem reads
// "<path>: <problem>", e.g. "params.path: ..." or "action: ...".
const schema::Schema& deviceActionSchema();

struct DeviceActionParse {
  std::optional<DeviceAction> action;
  std::string problem;  // when !action; the office answers "geçersiz çağrı: " + problem
};
// `params` may be null/absent (counts as an empty record). Both are taken over, not copied: the
// office's frame hands its members on.
DeviceActionParse parseDeviceAction(Json action, Json params);

}  // namespace vm::device
