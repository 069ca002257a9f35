// Office frames through the link: parsing, the link's own records, dispatch, the device layer's
// action validation and local gate, and the answers; nothing is executed. Each input line is one
// frame on an open device socket. Lines "#close", "#revoke" and "#tick" drop the socket (broken
// or revoked) or fire every pending timer (reconnects, key checks); after every frame the
// engines finish whatever they hold, with success or failure by the frame's length.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/worker_pool.h"
#include "common/text/json.h"
#include "runner/device/call_engine.h"
#include "runner/office/device_client.h"
#include "runner/rules/rules.h"
#include "support/fakes/office/fake_engines.h"
#include "support/manual_scheduler.h"

namespace {

using namespace vm::office;
using vm::Json;

constexpr std::size_t kMaxFrames = 48;

// FUZZ_SHOW=1 prints what the node answers (for turning a finding into a test).
bool show() {
  static const bool on = std::getenv("FUZZ_SHOW") != nullptr;
  return on;
}

class FakeSocket : public DeviceSocket {
 public:
  void send(std::string text) override {
    // Everything the node sends is one JSON object with a type.
    auto parsed = vm::json::parse(text);
    if (!parsed || !parsed->is_object() || !parsed->contains("t")) __builtin_trap();
    if (show()) std::fprintf(stderr, "node: %s\n", text.c_str());
    ++sent;
  }
  void sendBinary(std::string) override { ++sent; }
  std::size_t queuedBytes() const override { return 0; }
  void close(int, std::string) override { closed = true; }
  std::string closeReason() const override { return {}; }
  std::size_t sent = 0;
  bool closed = false;
};

// The real validation, gate and error texts of device actions; execution is held back and
// finished by the harness.
class HeldCalls : public CallEngine {
 public:
  explicit HeldCalls(std::shared_ptr<CallEngine> real) : real_(std::move(real)) {}
  Checked validate(Json action, Json params) override {
    return real_->validate(std::move(action), std::move(params));
  }
  std::optional<std::string> gate(const Action& action, const std::optional<std::string>& approval,
                                  const GateState& state) override {
    return real_->gate(action, approval, state);
  }
  void execute(std::shared_ptr<const Action>, Run run, std::function<void(Outcome)> done) override {
    held.push_back({std::move(run), std::move(done)});
  }
  std::string sanitize(std::string_view message) override { return real_->sanitize(message); }

  struct Held {
    Run run;
    std::function<void(Outcome)> done;
  };
  std::vector<Held> held;

 private:
  std::shared_ptr<CallEngine> real_;
};

// Turn bodies carry rule records checked with the turn runner's own record.
class RuleTurns : public testing::FakeTurns {
 public:
  vm::schema::Schema hooksSchema() const override { return vm::rules::nodeRunHooksSchema(); }
};

vm::WorkerPool& pool() {
  static vm::WorkerPool p(1);
  return p;
}

Outcome outcome(bool ok) {
  return ok ? Outcome::success(Json{{"ok", true}}) : Outcome::failure(std::string(2100, 'e'));
}

void finishHeld(testing::FakeTurns& turns, testing::FakeBots& bots, testing::FakeVerify& verify,
                HeldCalls& calls, bool ok) {
  for (auto& turn : std::exchange(turns.turns, {})) {
    turn->sink(Json{{"type", "stdout"}, {"text", "x"}});
    turn->finish(ok ? std::nullopt : std::optional<std::string>("tur bitti"));
  }
  for (auto& run : std::exchange(bots.runs, {})) {
    if (ok) run->sink(Json{{"type", "exit"}, {"status", "ok"}, {"durationMs", 1}});
    run->done(ok ? std::nullopt : std::optional<std::string>("bot bitti"));
  }
  for (auto& run : std::exchange(verify.runs, {})) run.done(outcome(ok));
  for (auto& call : std::exchange(calls.held, {})) call.done(outcome(ok));
}

void settle(boost::asio::io_context& io) {
  io.restart();
  io.run();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  boost::asio::io_context io;
  auto scheduler = std::make_shared<vm::testing::ManualScheduler>();
  auto turns = std::make_shared<RuleTurns>();
  auto bots = std::make_shared<testing::FakeBots>();
  auto terminal = std::make_shared<testing::FakeTerminal>();
  auto keys = std::make_shared<testing::FakeKeys>();
  auto verify = std::make_shared<testing::FakeVerify>();
  auto mirror = std::make_shared<testing::FakeMirror>();
  vm::device::DeviceCallSetup setup;
  setup.home = "/home/u";
  setup.pool = &pool();
  auto calls = std::make_shared<HeldCalls>(vm::device::makeDeviceCallEngine(io, setup));

  std::vector<std::shared_ptr<FakeSocket>> sockets;
  SocketHandlers handlers;
  DeviceClientOptions o;
  o.panelUrl = "http://127.0.0.1:9";
  o.token = "tok";
  o.hello = {"pc", "linux", "x64", "0.1.0"};
  o.home = "/home/u";
  o.runner.workRoot = "/w";
  o.runner.maxTurns = 2;
  o.runner.detect = [] { return std::vector<DetectedCli>{}; };
  o.terminal.allowed = [] { return true; };
  o.turns = turns;
  o.botEngine = bots;
  o.bots.workRoot = "/w/bots";
  o.bots.chromium = [] { return false; };
  o.terminalEngine = terminal;
  o.keys = keys;
  o.verify = verify;
  o.mirror = mirror;
  o.calls = calls;
  o.pool = &pool();
  o.scheduler = scheduler;
  o.openSocket = [&](const std::string&, std::vector<std::pair<std::string, std::string>>,
                     const SocketOptions&, SocketHandlers h) {
    handlers = std::move(h);
    sockets.push_back(std::make_shared<FakeSocket>());
    return sockets.back();
  };

  {
    DeviceClient client(io, std::move(o));
    client.start();
    handlers.onOpen();
    settle(io);

    std::size_t frames = 0;
    std::size_t start = 0;
    while (start <= input.size() && frames++ < kMaxFrames) {
      std::size_t end = input.find('\n', start);
      if (end == std::string_view::npos) end = input.size();
      const std::string_view frame = input.substr(start, end - start);
      start = end + 1;
      if (frame == "#close" || frame == "#revoke") {
        // A socket reports its close once.
        if (!sockets.back()->closed) {
          sockets.back()->closed = true;
          handlers.onClose(frame == "#close" ? 1006 : 4001, 0);
        }
      } else if (frame == "#tick") {
        const std::size_t before = sockets.size();
        for (auto& entry : scheduler->allPending()) {
          if (entry->cancelled || entry->fired) continue;
          entry->fired = true;
          entry->fn();
        }
        if (sockets.size() > before) handlers.onOpen();  // the reconnect succeeds
      } else {
        handlers.onMessage(std::string(frame));
      }
      settle(io);
      finishHeld(*turns, *bots, *verify, *calls, frame.size() % 2 == 0);
      settle(io);
    }
    client.stop();
    settle(io);
  }
  settle(io);
  return 0;
}
