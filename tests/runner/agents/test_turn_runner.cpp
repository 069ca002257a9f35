// The turn runner against fake CLIs (sh scripts on a private PATH): events, arguments, files,
// environment, time limit, cancellation and clean-up. Time is the manual scheduler's; the fake
// CLIs run for real.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "common/async/cancel.h"
#include "common/text/json.h"
#include "common/text/jstext.h"
#include "runner/agents/turn_runner.h"
#include "support/fakes/agents/fake_cli.h"
#include "support/manual_scheduler.h"

namespace vm::agents {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vm::office::DeviceLevel;
using vm::test::processWithMarker;
using vm::test::TempDir;
using vm::test::writeFakeCli;

constexpr auto kKillGrace = 200ms;
constexpr auto kDrain = 300ms;

// A CLI that records what it was given, in $HOME/dump.
const char* const kRecorder =
    "d=\"$HOME/dump\"; mkdir -p \"$d\"\n"
    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$d/argv\"\n"
    "env > \"$d/env\"\npwd > \"$d/cwd\"\ncat > \"$d/stdin\"\n";

class TurnRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    vm::proc::initRunnerProcess();
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "tmp");
    makeEngine("/opt/velmoran-node");
  }

  void makeEngine(const std::string& execPath, std::function<void()> prepareGate = {}) {
    TurnRunnerSetup setup;
    setup.env = vm::proc::Env{{"PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"},
                              {"HOME", (dir_ / "home").string()},
                              {"RUNNER_OWN", "kalır"}};
    setup.home = (dir_ / "home").string();
    setup.platform = vm::proc::Platform::linux;
    setup.execPath = execPath;
    setup.scheduler = scheduler_;
    setup.tempRoot = (dir_ / "tmp").string();
    setup.killGrace = kKillGrace;
    setup.drainAfterKill = kDrain;
    setup.prepareGate = std::move(prepareGate);
    engine_ = makeTurnEngine(io_, std::move(setup));
  }

  void TearDown() override {
    // A turn left behind must not outlive the test (and must not call into a dead fixture).
    for (auto& turn : turns_) turn->cancel.cancel();
    for (auto& turn : turns_) runUntil([&] { return turn->done; }, 15s);
    // What a turn started and left running on its way out (a version probe of a cancelled turn)
    // ends with its process; the loop runs until then, so nothing is cut off with the loop.
    io_.restart();
    io_.run_for(10s);
  }

  struct Turn {
    std::vector<Json> events;
    CancelSignal cancel;
    bool done = false;
    std::string text(const std::string& type) const {
      std::string out;
      for (const auto& e : events)
        if (e["type"] == type) out += e["text"].get<std::string>();
      return out;
    }
    std::vector<std::string> types() const {
      std::vector<std::string> out;
      for (const auto& e : events) out.push_back(e["type"].get<std::string>());
      return out;
    }
    int terminals() const {
      int n = 0;
      for (const auto& e : events) n += e["type"] == "exit" || e["type"] == "error";
      return n;
    }
  };

  static Json body(Json extra = Json::object()) {
    Json b = {{"runId", "r1"},     {"agentId", "ajan"}, {"cli", "claude"},
              {"prompt", "selam"}, {"model", "sonnet"}, {"conversationId", nullptr},
              {"timeoutSec", 600}};
    for (auto& [key, value] : extra.items()) b[key] = value;
    return b;
  }

  std::shared_ptr<Turn> start(const Json& b, DeviceLevel level = DeviceLevel::Read,
                              std::optional<CancelSignal> cancel = std::nullopt) {
    auto turn = std::make_shared<Turn>();
    if (cancel) turn->cancel = *cancel;
    turns_.push_back(turn);
    vm::office::TurnOptions options{std::nullopt, workRoot(), level};
    engine_->run(
        vm::office::readRunBody(b), [turn](const Json& e) { turn->events.push_back(e); }, turn->cancel, options,
        [turn](std::optional<std::string> failure) {
          EXPECT_FALSE(failure) << *failure;
          turn->done = true;
        });
    return turn;
  }

  std::shared_ptr<Turn> runToEnd(const Json& b, DeviceLevel level = DeviceLevel::Read) {
    auto turn = start(b, level);
    EXPECT_TRUE(runUntil([&] { return turn->done; }, 15s)) << "turn did not end";
    return turn;
  }

  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      io_.restart();
      io_.run_one_for(20ms);
    }
    return true;
  }

  std::string workRoot() const { return (dir_ / "work").string(); }
  std::string dump(const std::string& name) const { return dir_.read("home/dump/" + name); }
  void release() const { dir_.write("home/go", ""); }
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
      const auto end = text.find('\n', start);
      out.push_back(text.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }
  bool tempEmpty() const { return fs::is_empty(dir_ / "tmp"); }

  boost::asio::io_context io_;
  std::shared_ptr<vm::testing::ManualScheduler> scheduler_ =
      std::make_shared<vm::testing::ManualScheduler>();
  TempDir dir_;
  std::shared_ptr<vm::office::TurnEngine> engine_;
  std::vector<std::shared_ptr<Turn>> turns_;
};

// A claude turn with the office endpoint and rules: what the CLI receives (arguments, files
// and their modes, environment, folder, input), what comes back, and nothing left afterwards.
TEST_F(TurnRunner, ClaudeTurnEndToEnd) {
  writeFakeCli(dir_, "claude",
               std::string(kRecorder) +
                   "for f in mcp.json settings.json dazavar-pre.json; do\n"
                   "  p=$(dirname \"$(sed -n '/^--mcp-config$/{n;p}' \"$d/argv\")\")/$f\n"
                   "  stat -c '%a' \"$p\" >> \"$d/modes\"; echo \"$p\" >> \"$d/paths\"\n"
                   "done\n"
                   "cat \"$(sed -n '/^--mcp-config$/{n;p}' \"$d/argv\")\" > \"$d/mcp\"\n"
                   "printf 'a\\303'; sleep 0.1; printf '\\247b\\n'\n"
                   "echo uyarı >&2\nexit 3\n");
  auto turn = runToEnd(body({{"mcpUrl", "http://127.0.0.1:9/mcp"},
                             {"mcpToken", "gizli-jeton"},
                             {"effort", "high"},
                             {"hooks", Json::object()}}),
                       DeviceLevel::Auto);
  ASSERT_EQ(turn->terminals(), 1);
  EXPECT_EQ(turn->events.back(), (Json{{"type", "exit"}, {"exitCode", 3}}));
  EXPECT_EQ(turn->text("stdout"),
            "a\xC3\xA7"
            "b\n");
  for (const auto& e : turn->events) {
    if (e["type"] == "stdout") {
      EXPECT_EQ(vm::js::toWellFormed(e["text"].get<std::string>()), e["text"]);
    }
  }
  EXPECT_EQ(turn->text("stderr"), "uyarı\n");

  EXPECT_EQ(dump("stdin"), "selam");
  EXPECT_EQ(dump("cwd"), workRoot() + "/ajan\n");
  const auto argv = lines(dump("argv"));
  const auto paths = lines(dump("paths"));
  ASSERT_EQ(paths.size(), 3u);
  const std::string temp = fs::path(paths[0]).parent_path().string();
  EXPECT_TRUE(fs::path(temp).filename().string().starts_with("velmoran-tur-"));
  EXPECT_EQ(argv, (std::vector<std::string>{
                      "-p", "--output-format", "stream-json", "--verbose", "--model", "sonnet",
                      "--mcp-config", temp + "/mcp.json", "--strict-mcp-config",
                      "--permission-mode", "acceptEdits", "--allowedTools", "mcp__office,Bash",
                      "--setting-sources", "user", "--disallowedTools",
                      "Edit(**/.claude/**),Edit(**/.mcp.json),Edit(**/.gemini/**),Edit(**/"
                      ".codex/**),Edit(**/.velmoran/**),Edit(**/.github/workflows/**),Edit(**/"
                      "SKILL.md),Edit(**/.env),WebFetch,WebSearch",
                      "--settings", temp + "/settings.json"}));
  EXPECT_EQ(dump("modes"), "600\n600\n700\n");
  EXPECT_NE(dump("mcp").find("\"Authorization\": \"Bearer gizli-jeton\""), std::string::npos);
  const std::string env = dump("env");
  EXPECT_NE(env.find("MAX_THINKING_TOKENS=31999\n"), std::string::npos);
  EXPECT_NE(env.find("RUNNER_OWN=kalır\n"), std::string::npos);
  EXPECT_NE(env.find("PATH=" + (dir_ / "bin").string() +
                     ":/usr/bin:/bin:" + (dir_ / "home").string() + "/.local/bin:/usr/local/bin"),
            std::string::npos);
  EXPECT_EQ(env.find("gizli-jeton"), std::string::npos);  // the token stays in the file
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_TRUE(tempEmpty());
}

// codex gets the token in its variable and the prompt on stdin; a model listing gets neither
// input nor hook files.
TEST_F(TurnRunner, CodexTokenAndModelListing) {
  writeFakeCli(dir_, "codex", kRecorder);
  auto turn = runToEnd(body({{"cli", "codex"},
                             {"mcpUrl", "http://127.0.0.1:9/mcp"},
                             {"mcpToken", "t0k"},
                             {"hooks", Json::object()}}));
  EXPECT_EQ(turn->types(), (std::vector<std::string>{"exit"}));
  EXPECT_NE(dump("env").find("VELMORAN_OFFICE_MCP_TOKEN=t0k\n"), std::string::npos);
  EXPECT_EQ(dump("stdin"), "selam");
  const auto argv = lines(dump("argv"));
  auto notify = std::find_if(argv.begin(), argv.end(),
                             [](const std::string& a) { return a.starts_with("notify="); });
  ASSERT_NE(notify, argv.end());
  EXPECT_NE(notify->find("/opt/velmoran-node"), std::string::npos);
  EXPECT_NE(notify->find("velmoran-codex-hook-"), std::string::npos);
  // codex may still start its notify program: the hook folder outlives the turn a while.
  EXPECT_FALSE(tempEmpty());
  EXPECT_TRUE(scheduler_->fire(TurnRunnerSetup{}.lateCleanupGrace));
  EXPECT_TRUE(runUntil([&] { return tempEmpty(); }, 5s));

  runToEnd(body({{"cli", "codex"}, {"listModels", true}, {"hooks", Json::object()}}));
  EXPECT_EQ(dump("argv"), "debug\nmodels\n");
  EXPECT_EQ(dump("stdin"), "");
}

// Heartbeats come from the scheduler every period while the CLI runs, and stop with it.
TEST_F(TurnRunner, HeartbeatsWhileRunning) {
  writeFakeCli(dir_, "claude", "while [ ! -e \"$HOME/go\" ]; do sleep 0.02; done\necho bitti\n");
  auto turn = start(body());
  ASSERT_TRUE(runUntil([&] { return !scheduler_->pending(kHeartbeatPeriod).empty(); }, 5s));
  EXPECT_TRUE(scheduler_->fire(kHeartbeatPeriod));
  EXPECT_TRUE(scheduler_->fire(kHeartbeatPeriod));
  EXPECT_EQ(scheduler_->pending(std::chrono::milliseconds(600000)).size(), 1u);  // time limit
  release();
  ASSERT_TRUE(runUntil([&] { return turn->done; }, 10s));
  EXPECT_EQ(turn->types(), (std::vector<std::string>{"heartbeat", "heartbeat", "stdout", "exit"}));
  EXPECT_TRUE(scheduler_->allPending().empty());
}

// The time limit kills the whole tree, a child that ignores SIGTERM included.
TEST_F(TurnRunner, TimeLimitKillsTheTree) {
  writeFakeCli(dir_, "claude", "sh -c 'trap \"\" TERM; sleep 41.31' &\necho basladi\nwait\n");
  auto turn = start(body({{"timeoutSec", 5}}));
  ASSERT_TRUE(runUntil([&] { return !turn->text("stdout").empty(); }, 5s));
  ASSERT_TRUE(runUntil([] { return processWithMarker("41.31"); }, 5s));
  EXPECT_TRUE(scheduler_->fire(5000ms));
  ASSERT_TRUE(runUntil([&] { return turn->done; }, 10s));
  EXPECT_EQ(turn->text("stderr"), "\n[düğüm] süre doldu (5 sn); süreç ağacı öldürüldü\n");
  EXPECT_EQ(turn->events.back(), (Json{{"type", "exit"}, {"exitCode", 137}}));
  EXPECT_EQ(turn->terminals(), 1);
  EXPECT_FALSE(processWithMarker("41.31"));
}

// Cancelling a running turn: the tree dies, the last event is the cancellation, no exit.
TEST_F(TurnRunner, CancelWhileRunning) {
  writeFakeCli(dir_, "claude", "sleep 42.17 &\necho basladi\nwait\n");
  auto turn = start(body({{"mcpUrl", "http://127.0.0.1:9/m"}, {"mcpToken", "t"}}));
  ASSERT_TRUE(runUntil([&] { return !turn->text("stdout").empty(); }, 5s));
  EXPECT_FALSE(tempEmpty());
  turn->cancel.cancel();
  ASSERT_TRUE(runUntil([&] { return turn->done; }, 10s));
  EXPECT_EQ(turn->events.back(), (Json{{"type", "error"}, {"message", "tur iptal edildi"}}));
  EXPECT_EQ(turn->terminals(), 1);
  EXPECT_FALSE(processWithMarker("42.17"));
  EXPECT_TRUE(tempEmpty());
}

// A cancel while the turn's files are being written on a slow disk ends the turn at once and
// starts nothing; once the disk answers, what the preparation made is removed.
TEST_F(TurnRunner, CancelWhilePreparingOnASlowDisk) {
  writeFakeCli(dir_, "claude", "touch \"$HOME/ran\"\n");
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  makeEngine("/opt/velmoran-node", [&entered, released] {
    entered.set_value();
    released.wait();
  });
  auto turn = start(body({{"mcpUrl", "http://127.0.0.1:9/m"}, {"mcpToken", "t"}}));
  auto inGate = entered.get_future();
  ASSERT_TRUE(runUntil([&] { return inGate.wait_for(0s) == std::future_status::ready; }, 5s));
  turn->cancel.cancel();
  EXPECT_TRUE(runUntil([&] { return turn->done; }, 5s));
  EXPECT_EQ(turn->events,
            (std::vector<Json>{{{"type", "error"}, {"message", "tur iptal edildi"}}}));
  release.set_value();
  // The io thread stands still until the folder is there: its removal needs the io thread.
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (tempEmpty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(tempEmpty());
  EXPECT_TRUE(runUntil([&] { return tempEmpty(); }, 5s));
  EXPECT_FALSE(fs::exists(dir_ / "home/ran"));
}

// A grandchild that leaves the process group keeps the output pipe open: a cancelled turn still
// ends once the drain time after the kill has passed.
TEST_F(TurnRunner, EscapedGrandchildDoesNotHoldTheTurn) {
  writeFakeCli(dir_, "claude",
               "setsid sh -c 'echo $$ > \"$HOME/escaped\"; exec sleep 43.59' &\n"
               "echo basladi\nexec sleep 43.58\n");
  auto turn = start(body());
  ASSERT_TRUE(runUntil(
      [&] { return fs::exists(dir_ / "home/escaped") && !turn->text("stdout").empty(); }, 5s));
  turn->cancel.cancel();
  // The CLI itself dies; its pipes stay open.
  ASSERT_TRUE(runUntil([&] { return !processWithMarker("43.58"); }, 5s));
  EXPECT_FALSE(turn->done);
  EXPECT_TRUE(scheduler_->fire(kKillGrace + kDrain));
  ASSERT_TRUE(runUntil([&] { return turn->done; }, 5s));
  EXPECT_EQ(turn->events.back(), (Json{{"type", "error"}, {"message", "tur iptal edildi"}}));
  const int escaped = std::stoi(dir_.read("home/escaped"));
  ::kill(escaped, SIGKILL);
}

// Everything that cannot run ends with exactly one terminal event and starts nothing.
TEST_F(TurnRunner, RefusalsAndStartFailures) {
  writeFakeCli(dir_, "agy", "touch \"$HOME/ran\"\n");
  writeFakeCli(dir_, "pi", "touch \"$HOME/ran\"\n");
  writeFakeCli(dir_, "claude", "touch \"$HOME/ran\"\n");
  const std::string failed = "düğüm turu başlatamadı: ";
  struct Case {
    Json extra;
    std::vector<Json> events;
  };
  const std::vector<Case> cases = {
      {{{"cli", "codex"}},
       {{{"type", "stderr"}, {"text", "CLI kurulu değil: codex (bu düğümde PATH'te bulunamadı)"}},
        {{"type", "exit"}, {"exitCode", 1}}}},
      {{{"timeoutSec", 2401}},
       {{{"type", "error"}, {"message", "Süre 1..2400 saniye aralığında olmalı: 2401"}}}},
      {{{"cli", "api"}, {"timeoutSec", 2401}},
       {{{"type", "error"}, {"message", "Süre 1..2400 saniye aralığında olmalı: 2401"}}}},
      {{{"cli", "api"}, {"model", "openai/gpt-5"}},
       {{{"type", "error"},
         {"message",
          "API turu bu düğüm sürümünde çalışmaz: düğümün kendi ajan döngüsü henüz yok"}}}},
      {{{"conversationId", "--dangerously-bypass-approvals-and-sandbox"}},
       {{{"type", "error"},
         {"message", failed + "conversationId \"-\" ile başlayamaz (CLI bayrağı sanılır)"}}}},
      {{{"model", "--version"}},
       {{{"type", "error"},
         {"message", failed + "model \"-\" ile başlayamaz (CLI bayrağı sanılır)"}}}},
      {{{"cli", nullptr}, {"prompt", std::string(122881, 'x')}},
       {{{"type", "error"},
         {"message", "Prompt cok buyuk: 122881 bayt > 122880 (Linux MAX_ARG_STRLEN siniri)."}}}},
  };
  for (const auto& c : cases) {
    Json b = body(c.extra);
    if (b["cli"].is_null()) b.erase("cli");
    auto turn = runToEnd(b);
    EXPECT_EQ(turn->events, c.events) << c.extra.dump().substr(0, 200);
  }
  EXPECT_FALSE(fs::exists(dir_ / "home/ran"));
  EXPECT_TRUE(tempEmpty());
  // A missing CLI makes no work folder; a turn refused later may have made it.
  CancelSignal cancelled;
  cancelled.cancel();
  auto turn = start(body(), DeviceLevel::Read, cancelled);
  EXPECT_TRUE(turn->done);
  EXPECT_EQ(turn->events,
            (std::vector<Json>{{{"type", "error"}, {"message", "tur iptal edildi"}}}));
}

// A start failure's text arrives cut to 4000 characters, and nothing is left behind.
TEST_F(TurnRunner, LongStartFailureIsCut) {
  writeFakeCli(dir_, "claude", "touch \"$HOME/ran\"\n");
  auto turn = std::make_shared<Turn>();
  turns_.push_back(turn);
  vm::office::TurnOptions options{std::nullopt, workRoot() + "/" + std::string(4100, 'k'),
                                  DeviceLevel::Read};
  engine_->run(
      vm::office::readRunBody(body()), [turn](const Json& e) { turn->events.push_back(e); }, turn->cancel, options,
      [turn](std::optional<std::string>) { turn->done = true; });
  ASSERT_TRUE(runUntil([&] { return turn->done; }, 5s));
  ASSERT_EQ(turn->events.size(), 1u);
  const std::string message = turn->events[0]["message"];
  EXPECT_TRUE(message.starts_with("düğüm turu başlatamadı: ")) << message.substr(0, 100);
  EXPECT_EQ(vm::js::utf16Length(message), 4000u);
  EXPECT_FALSE(fs::exists(dir_ / "home/ran"));
}

TEST_F(TurnRunner, MissingCliMakesNoWorkFolder) {
  auto turn = runToEnd(body({{"cli", "codex"}}));
  EXPECT_EQ(turn->types(), (std::vector<std::string>{"stderr", "exit"}));
  EXPECT_FALSE(fs::exists(workRoot() + "/ajan"));
}

// Floods, invalid UTF-8 and a pi turn without the endpoint.
TEST_F(TurnRunner, FloodAndInvalidText) {
  writeFakeCli(dir_, "claude", "head -c 3000000 /dev/zero | tr '\\0' a\nprintf 'x\\377y'\n");
  auto turn = runToEnd(body());
  const std::string out = turn->text("stdout");
  EXPECT_EQ(out.size(), 3000000u + 5u);
  EXPECT_EQ(out.substr(3000000), "x\xEF\xBF\xBDy");
  EXPECT_EQ(turn->terminals(), 1);

  writeFakeCli(dir_, "pi", std::string(kRecorder) + "exit 0\n");
  turn = runToEnd(body({{"cli", "pi"},
                        {"model", "varsayilan"},
                        {"kind", "decision"},
                        {"mcpUrl", "http://127.0.0.1:9/m"},
                        {"mcpToken", "t"}}));
  EXPECT_EQ(turn->types(), (std::vector<std::string>{"exit"}));
  EXPECT_EQ(lines(dump("argv")).back(), "--no-tools");
  EXPECT_EQ(dump("stdin"), "selam");
}

// agy shares its agent's work folder and home with every other turn of that agent: the second
// turn is refused while the first runs; other agents are not affected.
TEST_F(TurnRunner, AgyNeverBesideAnotherTurnOfItsAgent) {
  writeFakeCli(dir_, "agy", "exit 0\n");
  writeFakeCli(dir_, "claude", "while [ ! -e \"$HOME/go\" ]; do sleep 0.02; done\n");
  auto first = start(body());
  Json agy = body();
  agy.erase("cli");
  auto second = runToEnd(agy);
  ASSERT_EQ(second->events.size(), 1u);
  EXPECT_EQ(second->events[0]["message"],
            "Bu ajanın başka bir turu sürüyor; agy turu aynı ajanın başka bir turuyla aynı anda "
            "çalışmaz (aynı çalışma klasörü ve ev). Tur reddedildi, sonra yeniden deneyin.");
  agy["agentId"] = "baska";
  auto other = runToEnd(agy);  // another agent's agy turn runs
  EXPECT_EQ(other->types(), (std::vector<std::string>{"exit"}));
  auto third = start(body());  // two non-agy turns of one agent may run together
  release();
  ASSERT_TRUE(runUntil([&] { return first->done && third->done; }, 10s));
  EXPECT_EQ(first->types(), (std::vector<std::string>{"exit"}));
  EXPECT_EQ(third->types(), (std::vector<std::string>{"exit"}));
  agy["agentId"] = "ajan";
  auto after = runToEnd(agy);
  EXPECT_EQ(after->types(), (std::vector<std::string>{"exit"}));
}

// agy runs in its overlay home and its own hook entries guard it: a fake agy reads hooks.json
// and runs the configured commands through `sh -c` as agy does, with the real runner program.
// An is_uzman turn reports the sub-agents it opened before its exit.
TEST_F(TurnRunner, AgyTurnGuardedByItsOwnHooks) {
  const std::string runner = std::string(VM_BINARY_DIR) + "/bin/velmoran-node";
  ASSERT_TRUE(fs::exists(runner));
  makeEngine(runner);
  fs::create_directories(dir_ / "home/.gemini/antigravity-cli/brain");
  dir_.write("home/.gemini/antigravity-cli/antigravity-oauth-token", "tok");
  writeFakeCli(
      dir_, "agy",
      std::string(kRecorder) +
          "cfg=\"$HOME/.gemini/config/hooks.json\"\n"
          "pick() { node -e 'let v=require(process.argv[1]);for(const k of "
          "process.argv[2].split(\".\"))v=v[k];process.stdout.write(String(v))' \"$cfg\" \"$1\"; "
          "}\n"
          "deny=$(pick office-tool-gate.PreToolUse.0.hooks.0.command)\n"
          "pick office-tool-gate.PreToolUse.0.matcher > \"$d/matcher\"\n"
          "pre=$(pick office-dazavar.PreToolUse.0.hooks.0.command)\n"
          "printf '{\"tool_name\":\"run_command\"}' | sh -c \"$deny\" > \"$d/deny.out\"\n"
          "echo $? > \"$d/deny.code\"\n"
          "printf '%s' '{\"tool_name\":\"run_command\",\"tool_input\":{\"command\":\"rm -rf /\"}}' "
          "| sh -c \"$pre\" 2> \"$d/pre.err\"\necho $? > \"$d/pre.code\"\n"
          "printf '%s' '{\"tool_name\":\"run_command\",\"tool_input\":{\"command\":\"ls\"}}' "
          "| sh -c \"$pre\" 2> \"$d/ls.err\"\necho $? > \"$d/ls.code\"\n"
          "printf '{\"tool_name\":\"write_to_file\",\"tool_input\":{\"TargetFile\":\"%s\","
          "\"content\":\"{}\"}}' \"$cfg\" | sh -c \"$pre\" 2> \"$d/guard.err\"\n"
          "echo $? > \"$d/guard.code\"\n"
          "b=\"$HOME/.gemini/antigravity-cli/brain\"\n"
          "mkdir -p \"$b/ana/.system_generated/subagents\" "
          "\"$b/alt/.system_generated/logs\"\n"
          "echo '{\"conversationId\":\"alt\",\"subagentDescriptor\":{\"typeName\":\"t1\"}}' > "
          "\"$b/ana/.system_generated/subagents/alt.json\"\n"
          "echo '{\"source\":\"MODEL\",\"type\":\"PLANNER_RESPONSE\",\"content\":\"ab\","
          "\"created_at\":\"2026-01-01T00:00:00Z\"}' > "
          "\"$b/alt/.system_generated/logs/transcript_full.jsonl\"\n"
          "echo tamam\n");
  Json b = body({{"agentProfile", "is_uzman"},
                 {"mcpUrl", "http://127.0.0.1:9/mcp"},
                 {"mcpToken", "gizli"},
                 {"hooks", Json::object()}});
  b.erase("cli");
  auto turn = runToEnd(b, DeviceLevel::Approve);
  const std::string home = workRoot() + "/.velmoran/agy-home/ajan";
  auto read = [&](const std::string& name) {
    std::ifstream in(home + "/dump/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  ASSERT_EQ(turn->types(), (std::vector<std::string>{"stdout", "specialists", "exit"}))
      << turn->text("stderr");
  EXPECT_EQ(turn->events[1]["items"].size(), 1u);
  EXPECT_EQ(turn->events[1]["items"][0]["card"], "t1");
  EXPECT_EQ(turn->events[1]["items"][0]["conversationId"], "alt");
  EXPECT_EQ(read("cwd"), workRoot() + "/ajan\n");
  EXPECT_NE(read("env").find("HOME=" + home + "\n"), std::string::npos);
  EXPECT_EQ(lines(read("argv")).back(), "-p=selam");
  EXPECT_TRUE(read("matcher").ends_with("|ask_question|generate_image|run_command"));
  EXPECT_EQ(read("deny.out"),
            R"({"decision":"deny","reason":"Ofis politikasi: bu yerlesik arac kapali; )"
            R"(office-mcp araclarini kullan."})");
  EXPECT_EQ(read("deny.code"), "0\n");
  EXPECT_EQ(read("pre.code"), "2\n");
  EXPECT_TRUE(read("pre.err").starts_with("[hookify:engel]\n- [builtin-rm-rf] "))
      << read("pre.err");
  EXPECT_EQ(read("ls.code"), "0\n");
  EXPECT_EQ(read("ls.err"), "");
  EXPECT_EQ(read("guard.code"), "2\n");
  EXPECT_TRUE(read("guard.err")
                  .starts_with("[hookify:engel]\n- Korunan dosya/yapılandırma "
                               "düzenlenemez ("))
      << read("guard.err");
  // The endpoint's token file went with the turn; the user's own agy data was only linked.
  EXPECT_FALSE(fs::exists(home + "/.gemini/config/mcp_config.json"));
  EXPECT_TRUE(fs::is_symlink(home + "/.gemini/antigravity-cli"));
  EXPECT_TRUE(fs::exists(dir_ / "home/.gemini/antigravity-cli/brain/alt"));
  EXPECT_FALSE(fs::exists(dir_ / "home/.gemini/settings.json"));
  EXPECT_FALSE(fs::exists(dir_ / "home/.gemini/config"));
}

// codex starts its notify program as it exits and does not wait for it: the hook folder is
// still there when notify runs after the turn, and goes after the grace period.
TEST_F(TurnRunner, CodexNotifyAfterExitStillFindsItsConfig) {
  const std::string saw = (dir_ / "notify-saw").string();
  const std::string hook = writeFakeCli(dir_, "hookrec",
                                        "[ \"$1\" = hook ] && cat \"$2\" > \"" + saw + ".tmp\"\n" +
                                            "mv \"" + saw + ".tmp\" \"" + saw + "\"\n");
  makeEngine(hook);
  writeFakeCli(dir_, "codex",
               "for a in \"$@\"; do case \"$a\" in notify=*) n=\"${a#notify=}\";; esac; done\n"
               "cfg=$(printf '%s' \"$n\" | sed 's/.*\",\"//; s/\"]$//')\n"
               "exe=$(printf '%s' \"$n\" | sed 's/^\\[\"//; s/\",.*//')\n"
               "cat > /dev/null\n"
               "(sleep 0.5; \"$exe\" hook \"$cfg\" '{\"type\":\"agent-turn-complete\"}') "
               "</dev/null >/dev/null 2>&1 &\n"
               "exit 0\n");
  auto turn = runToEnd(body({{"cli", "codex"}, {"hooks", Json::object()}}));
  EXPECT_EQ(turn->types(), (std::vector<std::string>{"exit"}));
  ASSERT_TRUE(runUntil([&] { return fs::exists(saw); }, 10s));
  EXPECT_NE(dir_.read("notify-saw").find("\"defaultPhase\":\"notify\""), std::string::npos);
  EXPECT_FALSE(tempEmpty());
  EXPECT_TRUE(scheduler_->fire(TurnRunnerSetup{}.lateCleanupGrace));
  EXPECT_TRUE(runUntil([&] { return tempEmpty(); }, 5s));
}

// A work folder that is gone when the CLI is to start is named as such, not as a missing CLI.
TEST_F(TurnRunner, AMissingWorkFolderIsNamedAtStart) {
  const std::string folder = workRoot() + "/ajan";
  // pi asks its version after the work folder was made: that is where it goes away here.
  writeFakeCli(
      dir_, "pi",
      "if [ \"$1\" = --version ]; then rm -rf '" + folder + "'; echo 0.80.0; exit 0; fi\n");
  auto turn = runToEnd(body({{"cli", "pi"}}));
  ASSERT_EQ(turn->events.size(), 1u);
  EXPECT_EQ(turn->events[0],
            (Json{{"type", "error"},
                  {"message", "düğüm turu başlatamadı: ajanın çalışma klasörüne girilemedi: " +
                                  folder + " (ENOENT)"}}));
}

// The runner stopping within the grace period ends what the turn left for later at once: the
// hook folder and the programs codex started on its way out (one ignoring SIGTERM).
TEST_F(TurnRunner, AStoppingEngineEndsLateCleanUpsAtOnce) {
  writeFakeCli(dir_, "codex",
               "cat > /dev/null\n"
               "sh -c 'trap \"\" TERM; sleep 44.71' </dev/null >/dev/null 2>&1 &\n"
               "exit 0\n");
  auto turn = runToEnd(body({{"cli", "codex"}, {"hooks", Json::object()}}));
  EXPECT_EQ(turn->types(), (std::vector<std::string>{"exit"}));
  ASSERT_TRUE(runUntil([] { return processWithMarker("44.71"); }, 5s));
  EXPECT_FALSE(tempEmpty());
  engine_.reset();
  EXPECT_TRUE(tempEmpty());
  EXPECT_TRUE(runUntil([] { return !processWithMarker("44.71"); }, 5s));
  // Its timer finds nothing left to do.
  EXPECT_TRUE(scheduler_->fire(TurnRunnerSetup{}.lateCleanupGrace));
}

// pi at read and approve needs the option that excludes its tools: an older pi gets a clear
// refusal instead of a turn that fails at once; a new one runs with the tools excluded. A
// decision turn and level auto need no probe.
TEST_F(TurnRunner, PiVersionDecidesReadAndApproveTurns) {
  const std::string pi = "if [ \"$1\" = --version ]; then cat \"$HOME/version\"; exit 0; fi\n" +
                         std::string(kRecorder);
  writeFakeCli(dir_, "pi", pi);
  dir_.write("home/version", "0.76.2\n");
  auto old = runToEnd(body({{"cli", "pi"}, {"model", "varsayilan"}}), DeviceLevel::Approve);
  EXPECT_EQ(old->events,
            (std::vector<Json>{
                {{"type", "error"},
                 {"message",
                  "pi 0.76.2 bu düzeyde tur çalıştıramaz: okuma ve onay düzeyinde araç kısıtlaması "
                  "(--exclude-tools) pi 0.77 veya üstünü gerektirir. pi'yi güncelleyin."}}}));
  EXPECT_FALSE(fs::exists(dir_ / "home/dump"));

  auto decision = runToEnd(body({{"cli", "pi"}, {"kind", "decision"}}));
  EXPECT_EQ(decision->types(), (std::vector<std::string>{"exit"}));
  EXPECT_EQ(lines(dump("argv")).back(), "--no-tools");
  auto full = runToEnd(body({{"cli", "pi"}}), DeviceLevel::Auto);
  EXPECT_EQ(full->types(), (std::vector<std::string>{"exit"}));
  EXPECT_EQ(dump("argv").find("--exclude-tools"), std::string::npos);

  dir_.write("home/version", "pi 0.77.1\n");
  auto fresh = runToEnd(body({{"cli", "pi"}}));
  EXPECT_EQ(fresh->types(), (std::vector<std::string>{"exit"}));
  const auto argv = lines(dump("argv"));
  ASSERT_GE(argv.size(), 2u);
  EXPECT_EQ(argv[argv.size() - 2], "--exclude-tools");
  EXPECT_EQ(argv.back(), "edit,write,bash,powershell");
  EXPECT_EQ(dump("stdin"), "selam");

  // Cancelled while the version is asked: the CLI never starts.
  fs::remove_all(dir_ / "home/dump");
  auto cancelled = start(body({{"cli", "pi"}}));
  cancelled->cancel.cancel();
  ASSERT_TRUE(runUntil([&] { return cancelled->done; }, 10s));
  EXPECT_EQ(cancelled->events,
            (std::vector<Json>{{{"type", "error"}, {"message", "tur iptal edildi"}}}));
  EXPECT_FALSE(fs::exists(dir_ / "home/dump"));
}

// A pi that never answers `--version` is given up on at the probe's time limit: its version
// reads as unknown and the turn is refused without the CLI starting.
TEST_F(TurnRunner, PiVersionProbeTimesOut) {
  writeFakeCli(dir_, "pi",
               "if [ \"$1\" = --version ]; then exec sleep 30; fi\n" + std::string(kRecorder));
  auto turn = start(body({{"cli", "pi"}, {"model", "varsayilan"}}), DeviceLevel::Approve);
  ASSERT_TRUE(runUntil([&] { return !scheduler_->pending(10s).empty(); }, 5s));
  EXPECT_FALSE(turn->done);
  EXPECT_TRUE(scheduler_->fire(10s));
  ASSERT_TRUE(runUntil([&] { return turn->done; }, 10s));
  EXPECT_EQ(turn->events,
            (std::vector<Json>{
                {{"type", "error"},
                 {"message",
                  "pi ? bu düzeyde tur çalıştıramaz: okuma ve onay düzeyinde araç kısıtlaması "
                  "(--exclude-tools) pi 0.77 veya üstünü gerektirir. pi'yi güncelleyin."}}}));
  EXPECT_FALSE(fs::exists(dir_ / "home/dump"));
}

}  // namespace
}  // namespace vm::agents
