#pragma once
// Hand-driven engines for the link's tests: each records what it was given and completes only
// when the test says so.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runner/office/engines.h"

namespace vm::office::testing {

class FakeTurns : public TurnEngine {
 public:
  struct Turn {
    RunBody body;
    std::function<void(const Json&)> sink;
    CancelSignal cancel;
    TurnOptions options;
    std::function<void(std::optional<std::string>)> done;
    bool finished = false;
    void finish(std::optional<std::string> failure = std::nullopt) {
      if (finished) return;
      finished = true;
      done(std::move(failure));
    }
  };
  void run(const RunBody& body, std::function<void(const Json&)> sink, CancelSignal cancel,
           const TurnOptions& options,
           std::function<void(std::optional<std::string>)> done) override {
    turns.push_back(
        std::make_shared<Turn>(Turn{body, std::move(sink), cancel, options, std::move(done)}));
  }
  std::vector<std::shared_ptr<Turn>> turns;
};

class FakeBots : public BotEngine {
 public:
  struct Run {
    Json message;
    std::function<void(const Json&)> sink;
    CancelSignal cancel;
    std::function<void(std::optional<std::string>)> done;
    Backlog backlog;
  };
  schema::Result validate(const Json& message) override {
    if (!message.contains("manifest") || !message["manifest"].is_object()) {
      return {false, nullptr, "manifest: bir nesne olmalı"};
    }
    return {true, message, {}};
  }
  void run(const Json& message, std::function<void(const Json&)> sink, CancelSignal cancel,
           const std::string&, Backlog backlog,
           std::function<void(std::optional<std::string>)> done) override {
    runs.push_back(std::make_shared<Run>(
        Run{message, std::move(sink), cancel, std::move(done), std::move(backlog)}));
  }
  std::vector<std::shared_ptr<Run>> runs;
};

class FakeTerminal : public TerminalEngine {
 public:
  void attach(TerminalContext context) override { ctx = std::move(context); }
  bool hasPty() const override { return pty; }
  void open(const std::string& id, const std::optional<std::string>& cwd, int cols,
            int rows) override {
    calls.push_back("open " + id + " " + cwd.value_or("-") + " " + std::to_string(cols) + "x" +
                    std::to_string(rows));
  }
  void input(const std::string& id, const std::string& data) override {
    calls.push_back("input " + id + " " + data);
  }
  void resize(const std::string& id, int cols, int rows) override {
    calls.push_back("resize " + id + " " + std::to_string(cols) + "x" + std::to_string(rows));
  }
  void close(const std::string& id, const std::optional<std::string>&) override {
    calls.push_back("close " + id);
  }
  void closeAll(const std::string& reason) override { calls.push_back("closeAll " + reason); }
  void enforce() override { calls.push_back("enforce"); }
  void dirs(const std::optional<std::string>& repo, std::function<void(Outcome)> done) override {
    calls.push_back("dirs " + repo.value_or("-"));
    done(Outcome::success(Json::array()));
  }
  TerminalContext ctx;
  bool pty = true;
  std::vector<std::string> calls;
};

class FakeKeys : public KeyEngine {
 public:
  schema::Result validate(const Json& call) override {
    if (!call.contains("op")) return {false, nullptr, "op: gerekli"};
    return {true, call, {}};
  }
  std::vector<KeyInfo> list() override { return keys; }
  Json execute(const Json& call) override {
    if (call.contains("op") && call["op"] == "keys_add") {
      keys.push_back({"openai", std::nullopt, Json{{"provider", "openai"}}});
    }
    Json views = Json::array();
    for (auto& k : keys) views.push_back(k.view);
    return Json{{"keys", views}};
  }
  std::vector<Json> checkAll() override {
    ++checks;
    std::vector<Json> views;
    for (auto& k : keys) views.push_back(k.view);
    return views;
  }
  std::vector<KeyInfo> keys;
  int checks = 0;
};

}  // namespace vm::office::testing

namespace vm::office::testing {

// Accepts any action named by a text; runs nothing until the test completes it.
class FakeCalls : public CallEngine {
 public:
  struct Pending {
    std::string name;
    Run run;
    std::function<void(Outcome)> done;
  };
  Checked validate(Json action, Json params) override {
    if (!action.is_string()) return {nullptr, "action: metin olmalı"};
    return {std::make_shared<Action>(Action{action.get<std::string>(), std::move(params)}), {}};
  }
  std::optional<std::string> gate(const Action&, const std::optional<std::string>&,
                                  const GateState&) override {
    return std::nullopt;
  }
  void execute(std::shared_ptr<const Action> action, Run run,
               std::function<void(Outcome)> done) override {
    pending.push_back({action->action, std::move(run), std::move(done)});
  }
  std::string sanitize(std::string_view message) override { return std::string(message); }
  std::vector<Pending> pending;
};

class FakeVerify : public VerifyEngine {
 public:
  schema::Result validate(const Json& call) override {
    if (!call.contains("agentId")) return {false, nullptr, "agentId: gerekli"};
    return {true, call, {}};
  }
  void run(const Json& call, const std::string&, CancelSignal cancel,
           std::function<void(Outcome)> done) override {
    runs.push_back({call, cancel, std::move(done)});
  }
  struct Run {
    Json call;
    CancelSignal cancel;
    std::function<void(Outcome)> done;
  };
  std::vector<Run> runs;
};

}  // namespace vm::office::testing

namespace vm::office::testing {

class FakeMirror : public MirrorEngine {
 public:
  schema::Result validate(const Json& call) override {
    if (!call.contains("op")) return {false, nullptr, "op: gerekli"};
    return {true, call, {}};
  }
  void execute(const Json& call, std::function<void(Outcome)> done) override {
    // Only a true "fail" fails: the office may send anything there.
    if (call.contains("fail") && call["fail"] == true) {
      return done(Outcome::failure(std::string(2500, 'h')));
    }
    done(Outcome::success(Json{{"written", 1}}));
  }
};

}  // namespace vm::office::testing
