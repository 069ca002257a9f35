#pragma once
// Every device action of an office `call` as one row: its name, the record of its `params`, its
// level class and what may lift it to a floor, and the executor that carries it out. The rest of
// the device layer (validation, the local gate, execution) looks the row up instead of naming
// actions; a new action is a new row.
#include <functional>
#include <span>
#include <string_view>

#include "common/text/json.h"
#include "runner/base/schema.h"
#include "runner/device/device_action.h"
#include "runner/device/executors.h"
#include "runner/safety/gate.h"

namespace boost::asio {
class io_context;
}

namespace vm::device {

// Read actions are allowed at every level; write actions need the level, maybe an approval, and
// the row's classifier may make one a floor (safety/gate.h).
enum class LevelClass { Read, Write };

// How the executor answers, which decides what the call's context has to carry.
enum class Runs {
  File,     // blocking file work on the worker pool; the pool already answers on the io thread
  Command,  // a child process on the io thread's timers
  Native,   // the node's native executors, which may answer from any thread
};

// Starts the validated action; `done` is called exactly once (for Native, from any thread).
using ActionExecutor = void (*)(boost::asio::io_context& io, const DeviceAction& action,
                                const ExecContext& context, ResultCallback done);

struct ActionRow {
  std::string_view name;
  schema::Schema (*params)();  // the record of `params` (unknown fields dropped)
  LevelClass level;
  // What the parameters make of a write (protected configuration, a floor); null: a plain
  // write. Never called for a read.
  safety::Classification (*classify)(const Json& params, std::string_view home) = nullptr;
  Runs runs = Runs::Native;
  ActionExecutor execute = nullptr;
  // Native executors as this action needs them (a guard in front of one); null: as they are.
  NativeExecutors (*wrap)(NativeExecutors native, std::function<bool()> hardFloorNow) = nullptr;
};

// The rows in the office's order.
std::span<const ActionRow> actionTable();
// The row of a name; null for an unknown one.
const ActionRow* findAction(std::string_view name);
// The action's own row (looked up by name when it was built by hand); null when unknown.
const ActionRow* rowOf(const DeviceAction& action);

}  // namespace vm::device
