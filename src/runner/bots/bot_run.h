#pragma once
// One bot run on this node: the package checked and laid out in a run folder, the sandboxed
// browser started, the child program run under Node.js's permission model with the job on its
// standard input, its output policed into bot events, and exactly one `exit` at the end.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/cancel.h"
#include "common/async/scheduler.h"
#include "common/sys/process.h"
#include "common/text/json.h"
#include "runner/office/output_throttle.h"

namespace boost::asio {
class io_context;
}

namespace vm::bots {

struct BotBrowserOptions {
  std::vector<std::string> sites;
  bool headless = true;
  std::function<void(const std::string&)> onBlocked;
  std::optional<std::string> executablePath;
};

struct BotBrowser {
  std::string endpoint;  // the relay's ws:// address
  // The same relay through a Unix socket (ws+unix://<socket>:<path>), for a child without a
  // network of its own; empty when none was opened.
  std::string unixEndpoint;
  std::function<void(std::function<void()> done)> close;
};

// Starts the sandboxed browser; calls back once with the browser or with a failure text.
using LaunchFn = std::function<void(
    const BotBrowserOptions&,
    std::function<void(std::shared_ptr<BotBrowser>, std::optional<std::string> failure)>)>;

struct BotRunOptions {
  std::string workRoot;
  vm::proc::Platform platform = vm::proc::currentPlatform();
  LaunchFn launch;
  std::optional<std::string> executablePath;
  std::string runnerPath;       // bot-runner.ts
  std::string playwrightDir;    // the playwright-core folder
  std::string sitesModulePath;  // bot-sites.ts
  int maxOldSpaceMb = 512;
  std::string execPath;   // the Node.js executable for the child
  bool allowNet = false;  // Node.js 25 and later also restrict the network under --permission
  // The child in a sandbox of its own (sandbox.h), reaching the relay only at the browser's Unix
  // socket. Off only for tests with a stand-in child that runs no bot code.
  bool sandboxed = true;
  std::shared_ptr<Scheduler> scheduler;
  office::Backlog backlog;  // the office socket's queue: the child is not read while it is full
};

// `message` is a validated bot_run; `emit` gets bot events; `done` runs once the run has ended
// and its folder, child and browser are gone. Never fails: failures become events.
void runBot(boost::asio::io_context& io, const Json& message,
            std::function<void(const Json& event)> emit, CancelSignal cancel, BotRunOptions options,
            std::function<void()> done);

// The child's command line after the executable (exposed for tests).
std::vector<std::string> botChildArgs(const std::string& pkg, const std::string& runner,
                                      const std::string& sites, const std::string& playwright,
                                      const std::string& tmp, int maxOldSpaceMb,
                                      bool allowNet = false);

// Writable memory of the child (RLIMIT_DATA): the V8 heap of `maxOldSpaceMb` and as much again
// for buffers, code and Node.js itself.
std::uint64_t childMemoryBytes(int maxOldSpaceMb);

// file:// address of an absolute path.
std::string fileUrl(const std::string& path);

}  // namespace vm::bots
