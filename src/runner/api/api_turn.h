#pragma once
// The node's own agent loop for `api` turns: requests to the AI provider of the turn's model,
// the office's tools and the local tools, the conversation file, and the same run events as a
// CLI turn (heartbeats, JSON output lines, exactly one `exit` or `error`).
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/async/cancel.h"
#include "common/net/http.h"
#include "common/sys/process.h"
#include "common/text/json.h"
#include "runner/api/key_checks.h"
#include "runner/api/office_mcp.h"
#include "runner/office/turn_contract.h"
#include "runner/safety/levels.h"

namespace boost::asio {
class io_context;
}
namespace vm {
class OwnedThreads;
class Scheduler;
}  // namespace vm

namespace vm::api {

inline constexpr const char* kSessionDir = ".api-oturum";
inline constexpr std::size_t kSessionKeep = 80;
inline constexpr int kMaxSteps = 60;
// The largest provider reply read.
inline constexpr std::size_t kMaxProviderReplyBytes = 16u << 20;

// Sends one provider request, aborted when `abort` fires; throws http::HttpError.
using ProviderTransport =
    std::function<http::Response(const http::Request&, const CancelSignal& abort)>;

struct ApiTurnOptions {
  std::string workRoot;
  safety::DeviceLevel level = safety::DeviceLevel::Read;
  std::function<Json()> readKeys;  // the stored key records in store order
  proc::Platform platform = proc::currentPlatform();
  std::chrono::milliseconds heartbeat{20000};
  int maxSteps = kMaxSteps;
  ProviderHosts hosts;
  ProviderTransport provider;          // default: the shared HTTP client
  HttpTransport office;                // default: the shared HTTP client
  std::function<bool()> hardFloorNow;  // empty counts as on
  std::chrono::milliseconds commandTimeout{120000};
  std::optional<proc::Env> commandEnv;  // default: the runner's own
  office::Backlog backlog;              // the turn waits while the office socket is behind
};

// What the turn reads of the clock and its abort; set by startApiTurn.
struct ApiTurnControl {
  CancelSignal signal;  // the office's cancel
  CancelSignal abort;   // fired by the cancel and by the deadline
  std::shared_ptr<std::atomic<bool>> deadlineFired = std::make_shared<std::atomic<bool>>(false);
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now();
};

using ApiEmit = std::function<void(const Json& event)>;

// The whole turn on the calling thread; emits its events through `emit`, the last one `exit` or
// `error`. Never throws.
void runApiTurnBlocking(const office::RunBody& body, const ApiEmit& emit,
                        const ApiTurnControl& control, const ApiTurnOptions& options);

// Starts the turn from `io`'s thread: heartbeats and the deadline through `scheduler`, the loop
// on a thread that `threads` keeps, every event delivered on `io`'s thread; `done` after the last
// one. Everything the loop waits in observes `signal`, so the thread ends soon after it fires.
void startApiTurn(boost::asio::io_context& io, OwnedThreads& threads,
                  std::shared_ptr<Scheduler> scheduler, const office::RunBody& body, ApiEmit emit,
                  CancelSignal signal, ApiTurnOptions options, std::function<void()> done);

// The stored key a turn of `provider` uses, or nullopt. Keys that carry the field the provider's
// requests need come first; among them, and then among the others, the first checked `ok`, else
// the first not checked `invalid`.
std::optional<Json> pickKey(const Json& keys, std::string_view provider);

std::filesystem::path sessionFile(const std::string& workRoot, std::string_view id);
// The stored conversation; empty without an id and for a missing, unreadable, linked or
// non-JSON file. Throws for a file that holds JSON other than a list.
Json loadSession(const std::string& workRoot, std::string_view id);
// Keeps the last messages, shortens old tool results and replaces the file atomically (0600).
void saveSession(const std::string& workRoot, std::string_view id, const Json& messages);
// Removes what saves cut short by a dead runner left in the conversation folder (the writer's
// own temporary files of conversation files only); the number removed. Blocks.
std::size_t removeCutSessionWrites(const std::string& workRoot);

// The hand-over of the turn runner: API turns with the keys of `keysFile` (api-keys.json) and the
// providers' addresses of the environment (a loopback test override only), each on a thread of
// `threads`, which the caller joins when it stops.
office::ApiTurnFn makeApiTurnHandler(boost::asio::io_context& io,
                                     std::shared_ptr<OwnedThreads> threads,
                                     std::filesystem::path keysFile,
                                     std::shared_ptr<Scheduler> scheduler = nullptr);

}  // namespace vm::api
