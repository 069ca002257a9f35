// Verification recipes with a real /bin/sh: statuses, tails, summaries, folders, time-outs and
// cancel driven through an injected scheduler, and steps whose escaped children hold the pipes.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <filesystem>

#include "common/text/jstext.h"
#include "runner/workspace/verify_engine.h"
#include "support/manual_scheduler.h"
#include "support/temp_dir.h"

namespace vm::workspace {
namespace {
namespace fs = std::filesystem;
using std::chrono::milliseconds;

TEST(VerifyRules, FirstProblemInTheStandardTexts) {
  const auto schema = verifyCallSchema();
  auto problem = [&](Json call) {
    auto r = schema.parse(call, schema::Texts::Standard);
    return r.ok ? std::string("(ok)") : r.problem;
  };
  const Json step{{"id", "s1"}, {"label", "Test"}, {"run", "npm test"}, {"kind", "test"}};
  auto with = [&](const char* key, Json value) {
    Json s = step;
    s[key] = std::move(value);
    return Json{{"agentId", "ajan_1"}, {"steps", {s}}};
  };
  EXPECT_EQ(problem(with("id", "s1")), "(ok)");
  EXPECT_EQ(problem({{"agentId", "Ajan"}, {"steps", {step}}}),
            "Invalid string: must match pattern /^[a-z][a-z0-9_]{1,31}$/");
  EXPECT_EQ(problem({{"agentId", "ajan"}, {"path", "../x"}, {"steps", {step}}}),
            "yol göreli olmalı ve klasörün dışına çıkmamalı");
  EXPECT_EQ(problem({{"agentId", "ajan"}, {"path", nullptr}, {"steps", {step}}}),
            "Invalid input: expected string, received null");
  EXPECT_EQ(problem({{"agentId", "ajan"}}), "Invalid input: expected array, received undefined");
  EXPECT_EQ(problem({{"agentId", "ajan"}, {"steps", Json::array()}}),
            "Too small: expected array to have >=1 items");
  Json thirteen = Json::array();
  for (int i = 0; i < 13; ++i) thirteen.push_back(step);
  EXPECT_EQ(problem({{"agentId", "ajan"}, {"steps", thirteen}}),
            "Too big: expected array to have <=12 items");
  thirteen[12]["kind"] = "deploy";  // a problem inside a step comes before the count
  EXPECT_EQ(
      problem({{"agentId", "ajan"}, {"steps", thirteen}}),
      "Invalid option: expected one of \"command\"|\"test\"|\"typecheck\"|\"lint\"|\"build\"");
  EXPECT_EQ(problem(with("id", "Bad")), "adım kimliği küçük harf, rakam, - ve _ (en çok 32)");
  EXPECT_EQ(problem(with("label", " \t ")), "Too small: expected string to have >=1 characters");
  EXPECT_EQ(problem(with("label", std::string(81, 'x'))),
            "Too big: expected string to have <=80 characters");
  EXPECT_EQ(problem(with("run", "rm -rf build")),
            "komut sert sınıra takılıyor (silme, yönetici yetkisi, indirip çalıştırma…)");
  EXPECT_EQ(problem(with("cwd", "a\\..\\..")), "yol göreli olmalı ve klasörün dışına çıkmamalı");
  EXPECT_EQ(problem(with("cwd", "..hidden")), "(ok)");
  EXPECT_EQ(problem(with("timeoutSec", 0)), "Too small: expected number to be >=1");
  EXPECT_EQ(problem(with("timeoutSec", 901)), "Too big: expected number to be <=900");
  EXPECT_EQ(problem(with("timeoutSec", 1.5)), "Invalid input: expected int, received number");
  auto trimmed = schema.parse(with("run", "  make  "), schema::Texts::Standard);
  EXPECT_EQ(trimmed.value["steps"][0]["run"], "make");
}

TEST(VerifyRules, InsidePathsAndTails) {
  for (const char* inside : {"", "a/b", "..a", "a..", "a/./b"})
    EXPECT_TRUE(isInsidePath(inside)) << inside;
  for (const char* outside : {"/a", "\\a", "C:x", "a/../b", "..", "a\\.."}) {
    EXPECT_FALSE(isInsidePath(outside)) << outside;
  }
  const std::string exact(VERIFY_TAIL_BYTES, 'a');
  EXPECT_EQ(tailBytes(exact), exact);
  EXPECT_EQ(tailBytes("b" + exact), "…" + exact);
  // The cut falls inside "ş" (two bytes): the tail starts at the next whole character.
  EXPECT_EQ(tailBytes("ş" + std::string(VERIFY_TAIL_BYTES - 1, 'c')),
            "…" + std::string(VERIFY_TAIL_BYTES - 1, 'c'));
}

TEST(VerifyRules, FolderResolution) {
  test::TempDir work;
  const std::string root = work.path().string();
  EXPECT_THROW(
      {
        try {
          verifyRoot(root, "ajan", std::nullopt);
        } catch (const VerifyError& e) {
          EXPECT_STREQ(e.what(), ("klasör yok: . (ajan klasörü " + root + "/ajan)").c_str());
          throw;
        }
      },
      VerifyError);
  fs::create_directories(work / "ajan/..dots");
  EXPECT_EQ(verifyRoot(root, "ajan", ""), root + "/ajan");
  for (const char* rel : {"..dots", "../ajan/..dots", "/etc"}) {
    try {
      verifyRoot(root, "ajan", std::string(rel));
      ADD_FAILURE() << rel;
    } catch (const VerifyError& e) {
      EXPECT_EQ(std::string(e.what()),
                "klasör ajan çalışma klasörünün dışında: " + std::string(rel));
    }
  }
}

class VerifyRun : public ::testing::Test {
 protected:
  VerifyRun() {
    fs::create_directories(work / "ajan/sub");
    options.scheduler = scheduler;
    options.env = proc::Env{{"PATH", "/usr/bin:/bin"},
                            {"SHELL", "/bin/sh"},
                            {"VELMORAN_DESKTOP_BRIDGE_TOKEN", "gizli"},
                            {"VELMORAN_DESKTOP_BRIDGE_URL", "http://127.0.0.1:1"},
                            {"FORCE_COLOR", "3"}};
    engine = makeVerifyEngine(io, options);
  }

  static Json step(const std::string& id, const std::string& run, Json extra = Json::object()) {
    Json s{{"id", id}, {"label", "Adım " + id}, {"run", run}, {"kind", "command"}};
    for (auto& [k, v] : extra.items()) s[k] = v;
    return s;
  }

  // Starts a call; the outcome lands in the returned slot.
  // A vector, not a Json: a braced list of one step would otherwise be the step itself under
  // some compilers rather than an array holding it.
  std::shared_ptr<std::optional<office::Outcome>> start(std::vector<Json> steps,
                                                        Json extra = Json::object()) {
    Json call{{"agentId", "ajan"}, {"steps", Json(std::move(steps))}};
    for (auto& [k, v] : extra.items()) call[k] = v;
    auto checked = engine->validate(call);
    EXPECT_TRUE(checked.ok) << checked.problem;
    auto slot = std::make_shared<std::optional<office::Outcome>>();
    engine->run(checked.ok ? checked.value : call, work.path().string(), cancel,
                [slot](office::Outcome out) { *slot = std::move(out); });
    return slot;
  }

  // Runs the loop until `done` holds; real processes decide when, so this polls the loop.
  template <class Pred>
  void until(Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io.restart();
      io.run_for(milliseconds(5));
    }
    ASSERT_TRUE(done());
  }

  Json finish(const std::shared_ptr<std::optional<office::Outcome>>& slot) {
    until([&] { return slot->has_value(); });
    EXPECT_TRUE((*slot)->ok) << (*slot)->error;
    return (*slot)->data;
  }

  test::TempDir work;
  boost::asio::io_context io;
  std::shared_ptr<testing::ManualScheduler> scheduler =
      std::make_shared<testing::ManualScheduler>();
  VerifyEngineOptions options;
  std::shared_ptr<office::VerifyEngine> engine;
  CancelSignal cancel;
};

TEST_F(VerifyRun, StatusesTailsAndSummary) {
  auto slot =
      start({step("a", "echo out; echo err >&2; pwd", {{"cwd", "sub"}}),
             step("env", "echo \"$CI $FORCE_COLOR $NO_COLOR [$VELMORAN_DESKTOP_BRIDGE_TOKEN]\""),
             step("b", "printf 'src/x.c:3:5: error: boom\\n\\n'; exit 3"), step("c", "echo never"),
             step("c", "echo never")});
  Json r = finish(slot);
  EXPECT_EQ(r["ok"], false);
  ASSERT_EQ(r["steps"].size(), 5u);
  const Json& a = r["steps"][0];
  EXPECT_EQ(a["status"], "passed");
  EXPECT_EQ(a["exitCode"], 0);
  // Both pipes land in one text as their reads complete; which comes first is the kernel's.
  std::vector<std::string> lines;
  std::string tail = a["tail"];
  for (std::size_t at = 0; at != std::string::npos;) {
    const auto nl = tail.find('\n', at);
    lines.push_back(tail.substr(at, nl == std::string::npos ? nl : nl - at));
    at = nl == std::string::npos ? nl : nl + 1;
  }
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{(work / "ajan/sub").string(), "err", "out"}));
  EXPECT_EQ(r["steps"][1]["tail"], "1 0 1 []");
  const Json& b = r["steps"][2];
  EXPECT_EQ(b["status"], "failed");
  EXPECT_EQ(b["exitCode"], 3);
  EXPECT_EQ(
      b["tail"],
      "src/x.c:3:5: error: boom\n\nKod tanıları: 1 hata, 0 uyarı\n- [ERROR] src/x.c:3:5 — boom");
  for (int i : {3, 4}) {
    EXPECT_EQ(r["steps"][i]["status"], "skipped");
    EXPECT_EQ(r["steps"][i]["exitCode"], nullptr);
    EXPECT_EQ(r["steps"][i]["durationMs"], 0);
    EXPECT_EQ(r["steps"][i]["tail"], "");
    EXPECT_EQ(r["steps"][i]["id"], "c");
  }
  EXPECT_EQ(a.size(), 7u);  // id, label, kind, status, exitCode, durationMs, tail
}

TEST_F(VerifyRun, FolderAndStartFailures) {
  auto slot = start({step("a", "true"), step("b", "true", {{"cwd", "nope"}}), step("c", "true")});
  Json r = finish(slot);
  EXPECT_EQ(r["steps"][0]["status"], "passed");
  EXPECT_EQ(r["steps"][1]["status"], "error");
  EXPECT_EQ(r["steps"][1]["exitCode"], nullptr);
  EXPECT_EQ(r["steps"][1]["tail"],
            "klasör yok: nope (ajan klasörü " + (work / "ajan").string() + ")");
  EXPECT_EQ(r["steps"][2]["status"], "skipped");

  auto missing = start({step("a", "true")}, {{"path", "gone"}});
  until([&] { return missing->has_value(); });
  EXPECT_EQ((*missing)->error, "klasör yok: gone (ajan klasörü " + (work / "ajan").string() + ")");
  auto outside = start({step("a", "true")}, {{"path", "..ajan"}});
  until([&] { return outside->has_value(); });
  EXPECT_EQ((*outside)->error, "klasör ajan çalışma klasörünün dışında: ..ajan");

  options.env = proc::Env{{"SHELL", "/no/such/shell"}};
  engine = makeVerifyEngine(io, options);
  Json bad = finish(start({step("a", "true"), step("b", "true")}));
  EXPECT_EQ(bad["steps"][0]["status"], "error");
  EXPECT_EQ(bad["steps"][0]["tail"].get<std::string>().rfind("komut başlatılamadı: ", 0), 0u);
  EXPECT_EQ(bad["steps"][1]["status"], "skipped");
}

TEST_F(VerifyRun, FloorCommandRefusesTheWholeCall) {
  auto slot = std::make_shared<std::optional<office::Outcome>>();
  // Past validation (as an engine of another version might send): the run checks again.
  engine->run(
      {{"agentId", "ajan"}, {"steps", {step("a", "touch ran"), step("b", "sudo make install")}}},
      work.path().string(), cancel, [slot](office::Outcome out) { *slot = std::move(out); });
  until([&] { return slot->has_value(); });
  EXPECT_EQ((*slot)->error, "\"Adım b\" adımı sert sınıra takılıyor (yönetici yetkisi); koşulmadı");
  EXPECT_FALSE(fs::exists(work / "ajan/ran"));
}

TEST_F(VerifyRun, TimeOutKillsTheGroup) {
  auto slot = start(
      {step("a", "sleep 300 & echo $! > child.pid; wait", {{"timeoutSec", 7}}), step("b", "true")});
  until([&] { return !scheduler->pending(milliseconds(7000)).empty(); });
  until([&] {
    return fs::exists(work / "ajan/child.pid") && fs::file_size(work / "ajan/child.pid") > 0;
  });
  scheduler->fire(milliseconds(7000));
  Json r = finish(slot);
  EXPECT_EQ(r["steps"][0]["status"], "timeout");
  EXPECT_EQ(r["steps"][0]["exitCode"], nullptr);
  EXPECT_EQ(r["steps"][1]["status"], "skipped");
  const int pid = std::stoi(work.read("ajan/child.pid"));
  until([&] { return ::kill(pid, 0) != 0; });  // the shell's child died with it
}

TEST_F(VerifyRun, DefaultTimeOutIsFiveMinutes) {
  auto slot = start({step("a", "sleep 300")});
  until([&] { return !scheduler->pending(milliseconds(300000)).empty(); });
  scheduler->fire(milliseconds(300000));
  EXPECT_EQ(finish(slot)["steps"][0]["status"], "timeout");
}

TEST_F(VerifyRun, CancelSkipsTheRunningStepAndTheRest) {
  auto slot =
      start({step("a", "true"), step("b", "touch b.started; sleep 300"), step("c", "true")});
  until([&] { return fs::exists(work / "ajan/b.started"); });
  cancel.cancel();
  Json r = finish(slot);
  EXPECT_EQ(r["steps"][0]["status"], "passed");
  EXPECT_EQ(r["steps"][1]["status"], "skipped");
  EXPECT_EQ(r["steps"][1]["exitCode"], nullptr);
  EXPECT_EQ(r["steps"][2]["status"], "skipped");
  EXPECT_EQ(r["steps"][2]["durationMs"], 0);
}

TEST_F(VerifyRun, EscapedChildHoldingThePipesDoesNotHoldTheStep) {
  // setsid puts the sleeper out of the step's group: the kill cannot reach it, and it keeps
  // the output pipes open after the shell has exited.
  auto slot = start({step("a", "setsid sleep 300 & echo $! > escaped.pid; echo done")});
  until([&] { return !scheduler->pending(options.drainAfterExit).empty(); });
  EXPECT_FALSE(slot->has_value());
  scheduler->fire(options.drainAfterExit);
  Json r = finish(slot);
  EXPECT_EQ(r["steps"][0]["status"], "passed");
  EXPECT_EQ(r["steps"][0]["tail"], "done");
  ::kill(std::stoi(work.read("ajan/escaped.pid")), SIGKILL);
  // The step let go of its child on a later turn of the loop, and the child's pipes end only
  // now: both are run out, so nothing the call started outlives the test.
  io.restart();
  io.run_for(std::chrono::seconds(30));
}

TEST_F(VerifyRun, SignalledStepAndLongOutput) {
  auto slot = start({step("a", "yes x | head -c 200000; echo END; kill -9 $$")});
  Json r = finish(slot);
  EXPECT_EQ(r["steps"][0]["status"], "failed");
  EXPECT_EQ(r["steps"][0]["exitCode"], nullptr);
  const std::string tail = r["steps"][0]["tail"];
  EXPECT_EQ(tail.rfind("…", 0), 0u);
  EXPECT_EQ(tail.substr(tail.size() - 4), "\nEND");
  EXPECT_LE(tail.size(), VERIFY_TAIL_BYTES + 3);
}

}  // namespace
}  // namespace vm::workspace
