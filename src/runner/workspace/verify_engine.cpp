// A verify call: the floor check of every command, the call's folder, then the steps in order,
// each recorded with its status; a step that does not pass skips the rest.
#include "runner/workspace/verify_engine.h"

#include <boost/asio/io_context.hpp>
#include <filesystem>

#include "common/async/scheduler.h"
#include "common/async/worker_pool.h"
#include "common/text/jstext.h"
#include "runner/base/exec_error.h"
#include "runner/safety/commands.h"
#include "runner/workspace/diagnostics.h"

namespace vm::workspace {
namespace {

using Clock = std::chrono::steady_clock;

std::int64_t msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class Call : public std::enable_shared_from_this<Call> {
 public:
  Call(boost::asio::io_context& io, const VerifyEngineOptions& options, Json call,
       std::string workRoot, CancelSignal cancel, std::function<void(office::Outcome)> done)
      : io_(io),
        options_(options),
        call_(std::move(call)),
        workRoot_(std::move(workRoot)),
        cancel_(std::move(cancel)),
        done_(std::move(done)) {
    if (!options_.scheduler) options_.scheduler = makeAsioScheduler(io_);
    agentId_ = call_["agentId"].get<std::string>();
    path_ = json::getString(call_, "path");
  }

  void start() {
    for (const auto& step : call_["steps"]) {
      auto c = safety::classifyCommand(step["run"].get<std::string>());
      if (c.kind == safety::ActionKind::Floor) {
        return fail("\"" + step["label"].get<std::string>() + "\" adımı sert sınıra takılıyor (" +
                    c.reason + "); koşulmadı");
      }
    }
    auto self = shared_from_this();
    resolve(path_, [self](std::string folder, std::exception_ptr error) {
      if (error) return self->fail(errorText(error));
      self->folder_ = std::move(folder);
      self->start_ = Clock::now();
      self->next();
    });
  }

 private:
  void resolve(const std::optional<std::string>& rel,
               std::function<void(std::string, std::exception_ptr)> done) {
    auto workRoot = workRoot_;
    auto agentId = agentId_;
    runAsync<std::string>(
        options_.pool ? *options_.pool : defaultPool(), io_,
        [workRoot, agentId, rel] { return verifyRoot(workRoot, agentId, rel); }, std::move(done));
  }

  void fail(const std::string& message) {
    auto done = std::move(done_);
    done(office::Outcome::failure(message));
  }

  void record(const Json& step, const char* status, std::optional<int> exitCode,
              std::int64_t durationMs, std::string tail) {
    steps_.push_back(Json{{"id", step["id"]},
                          {"label", step["label"]},
                          {"kind", step["kind"]},
                          {"status", status},
                          {"exitCode", exitCode ? Json(*exitCode) : Json(nullptr)},
                          {"durationMs", durationMs},
                          {"tail", std::move(tail)}});
    if (std::string(status) != "passed") broken_ = true;
  }

  void next() {
    const Json& steps = call_["steps"];
    while (index_ < steps.size() && (broken_ || cancel_.cancelled())) {
      record(steps[index_++], "skipped", std::nullopt, 0, "");
    }
    if (index_ >= steps.size()) return finish();
    const Json& step = steps[index_];
    stepStart_ = Clock::now();
    auto cwd = json::getString(step, "cwd");
    auto self = shared_from_this();
    if (!cwd || cwd->empty()) return run(folder_);
    const std::string joined =
        (std::filesystem::path(path_.value_or(".")) / *cwd).lexically_normal().string();
    resolve(joined, [self](std::string folder, std::exception_ptr error) {
      if (error) return self->stepError(errorText(error));
      self->run(folder);
    });
  }

  void stepError(const std::string& message) {
    record(call_["steps"][index_++], "error", std::nullopt, msSince(stepStart_),
           tailBytes(message));
    next();
  }

  void run(const std::string& folder) {
    const Json& step = call_["steps"][index_];
    const int timeout = static_cast<int>(step.value("timeoutSec", VERIFY_STEP_DEFAULT_SEC));
    auto self = shared_from_this();
    runStep(io_, step["run"].get<std::string>(), folder, timeout, cancel_, options_,
            [self](std::optional<StepOutcome> out, std::string failure) {
              if (!out) return self->stepError(failure);
              self->ran(*out);
            });
  }

  void ran(const StepOutcome& out) {
    const Json& step = call_["steps"][index_++];
    const char* status = out.timedOut                         ? "timeout"
                         : out.aborted                        ? "skipped"
                         : out.exitCode && *out.exitCode == 0 ? "passed"
                                                              : "failed";
    std::string text = js::trimEnd(out.output);
    if (std::string(status) == "failed") {
      if (auto summary = formatDiagnosticsSummary(parseDiagnostics(out.output))) {
        text += "\n\n" + *summary;
      }
    }
    record(step, status, out.exitCode, msSince(stepStart_), tailBytes(text));
    next();
  }

  void finish() {
    bool ok = true;
    for (const auto& s : steps_) ok = ok && s["status"] == "passed";
    Json result{{"ok", ok}, {"durationMs", msSince(start_)}, {"steps", std::move(steps_)}};
    auto done = std::move(done_);
    done(office::Outcome::success(std::move(result)));
  }

  boost::asio::io_context& io_;
  VerifyEngineOptions options_;
  Json call_;
  std::string workRoot_;
  CancelSignal cancel_;
  std::function<void(office::Outcome)> done_;
  std::string agentId_;
  std::optional<std::string> path_;
  std::string folder_;
  Clock::time_point start_;
  Clock::time_point stepStart_;
  std::size_t index_ = 0;
  bool broken_ = false;
  Json steps_ = Json::array();
};

class Engine : public office::VerifyEngine {
 public:
  Engine(boost::asio::io_context& io, VerifyEngineOptions options)
      : io_(io), options_(std::move(options)), schema_(verifyCallSchema()) {}

  schema::Result validate(const Json& call) override {
    return schema_.parse(call, schema::Texts::Standard);
  }

  void run(const Json& call, const std::string& workRoot, CancelSignal cancel,
           std::function<void(office::Outcome)> done) override {
    std::make_shared<Call>(io_, options_, call, workRoot, std::move(cancel), std::move(done))
        ->start();
  }

 private:
  boost::asio::io_context& io_;
  VerifyEngineOptions options_;
  schema::Schema schema_;
};

}  // namespace

std::shared_ptr<office::VerifyEngine> makeVerifyEngine(boost::asio::io_context& io,
                                                       VerifyEngineOptions options) {
  return std::make_shared<Engine>(io, std::move(options));
}

}  // namespace vm::workspace
