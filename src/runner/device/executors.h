#pragma once
// Carrying out one validated device action. Asynchronous: the answer arrives on the caller's
// io_context; blocking file work runs on the worker pool so a slow disk never stalls the socket.
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/cancel.h"
#include "common/sys/process.h"
#include "common/text/json.h"
#include "runner/device/device_action.h"

namespace boost::asio {
class io_context;
}

namespace vm {
class Scheduler;
class WorkerPool;
}  // namespace vm

namespace vm::device {

// Completion of one native operation or of execute: data, or an error (ExecError for the
// program's own texts). Exactly one call.
using ResultCallback = std::function<void(Json data, std::exception_ptr error)>;

// Optional native operations; an empty function means "not on this node". The desktop ones come
// from the desktop-bridge client (desktop_bridge.h), the browser ones from the extension bridge.
// They may complete on any thread: execute hands the answer back to its io_context.
struct NativeExecutors {
  std::function<void(const std::string& url, ResultCallback)> openUrl;
  std::function<void(ResultCallback)> screenshot;
  std::function<void(const Json& params, ResultCallback)> desktopAct;
  std::function<void(ResultCallback)> browserRead;
  std::function<void(const Json& params, ResultCallback)> browserAct;
};

struct ExecContext {
  std::string home;  // the user's home folder: "~" and relative paths resolve against it
  // Whether the call carried a non-empty approval id: the real-path check of write_file may
  // only refuse protected configuration when it did not.
  bool approved = false;
  // Native executors, already wrapped by wrapNative for this action.
  NativeExecutors native;
  // The node's own secret files (its config file, api-keys.json, extension-bridge.json):
  // read_file refuses them whatever the level or approval.
  // Shared, not copied: every read_file carries them.
  std::shared_ptr<const std::vector<std::string>> secretFiles;
  // Fired when the office link goes away: a running command is killed as a whole tree.
  CancelSignal cancel;
  // Blocking file work; nullptr means vm::defaultPool().
  WorkerPool* pool = nullptr;
  // The file actions hand back their data already written out (json::prewritten), so that the
  // thread that sends the answer only copies it: for a caller that does nothing but send it.
  bool prewrite = false;
  // How long run_command still waits for its pipes after the command ended or was killed (a
  // grandchild that escaped the group may hold them open).
  std::chrono::milliseconds pipeDrainGrace{2000};
  // Times run_command's time-out and settle waits; nullptr: the io_context's steady timers.
  std::shared_ptr<Scheduler> scheduler;
  // Environment for run_command; nullopt means the runner's own. Always scrubbed.
  std::optional<proc::Env> environment;
};

// read_file, list_dir and write_file: answered from the worker pool, without native executors.
bool isFileAction(const std::string& name);

// Runs the action (after localGate allowed it) and calls `done` on `io`'s thread exactly once
// with the DeviceActionResult data or the error. Never throws.
void execute(boost::asio::io_context& io, const DeviceAction& action, const ExecContext& context,
             ResultCallback done);

}  // namespace vm::device
