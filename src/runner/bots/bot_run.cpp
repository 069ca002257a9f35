#include "runner/bots/bot_run.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "common/async/worker_pool.h"
#include "common/text/jstext.h"
#include "runner/bots/bot_messages.h"
#include "runner/bots/bot_package.h"
#include "runner/bots/sandbox.h"
#include "runner/sweep/sweep.h"

namespace vm::bots {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxBlockedLines = 50;
constexpr std::size_t kMaxLineChars = kArtifactB64Max + 65536;

// The first issue's text without the record's path in front.
std::string issueText(const std::string& problem) {
  auto colon = problem.find(": ");
  if (colon != std::string::npos && problem.substr(0, colon).find(' ') == std::string::npos) {
    return problem.substr(colon + 2);
  }
  return problem;
}

// Hands each complete line of `buffer` to `onLine` (without a carriage return before its
// newline; empty lines skipped) and keeps the unfinished rest in `buffer`.
template <typename OnLine>
void takeLines(std::string& buffer, OnLine&& onLine) {
  std::size_t start = 0;
  for (auto nl = buffer.find('\n', start); nl != std::string::npos; nl = buffer.find('\n', start)) {
    std::string line = buffer.substr(start, nl - start);
    start = nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) onLine(line);
  }
  buffer.erase(0, start);
}

// UTF-16 units of UTF-8 bytes, counted by lead bytes so that a sequence split between two reads
// counts once: one unit per sequence, two for a four-byte one.
std::size_t utf16Units(std::string_view bytes) {
  std::size_t units = 0;
  for (unsigned char c : bytes) {
    if ((c & 0xC0) != 0x80) ++units;
    if (c >= 0xF0) ++units;
  }
  return units;
}

class Run : public std::enable_shared_from_this<Run> {
 public:
  Run(boost::asio::io_context& io, Json message, std::function<void(const Json&)> emit,
      CancelSignal cancel, BotRunOptions options, std::function<void()> done)
      : io_(io),
        message_(std::move(message)),
        emit_(std::move(emit)),
        cancel_(std::move(cancel)),
        options_(std::move(options)),
        done_(std::move(done)),
        start_(Clock::now()),
        secrets_(botSecretValues(message_.value("secrets", Json::object()))) {}

  void begin() {
    auto self = shared_from_this();
    // The run keeps its timer and its subscription, so these hold it weakly: what keeps a run
    // alive is its pending launch, its child, its browser's close and its folder's removal.
    std::weak_ptr<Run> weak = self;
    const int timeoutSec = message_.value("timeoutSec", kTimeoutDefaultSec);
    cancelTimer_ = options_.scheduler->after(std::chrono::seconds(timeoutSec), [weak] {
      if (auto run = weak.lock()) {
        run->timedOut_ = true;
        run->killChild();
      }
    });
    subscription_ = cancel_.onCancel([weak] {
      if (auto run = weak.lock()) run->killChild();
    });
    if (stopped()) return end(finalStatus()), cleanUp();
    auto check = validateBotPackage(message_["files"]);
    if (!check.ok) {
      std::string text;
      for (std::size_t i = 0; i < check.errors.size() && i < 5; ++i) {
        text += (i ? "; " : "") + check.errors[i];
      }
      error("paket geçersiz: " + text);
      return end("failed"), cleanUp();
    }
    runDir_ = fs::path(options_.workRoot) / ".bots" / message_["runId"].get<std::string>();
    vm::runner::sweep::claimFolder(runDir_);
    // A package may be tens of megabytes: it is written on the pool, and the message it comes
    // from is only read meanwhile.
    vm::runAsync(
        vm::defaultPool(), io_, [self] { self->writeFolder(); },
        [self](std::exception_ptr error) {
          try {
            if (error) std::rethrow_exception(error);
          } catch (const std::exception& e) {
            return self->startFailed(e.what());
          }
          if (self->stopped()) return self->end(self->finalStatus()), self->cleanUp();
          self->launchBrowser();
        });
  }

 private:
  void launchBrowser() {
    std::weak_ptr<Run> weak = weak_from_this();
    auto self = shared_from_this();
    BotBrowserOptions browser;
    const Json& manifest = message_["manifest"];
    for (const auto& site : manifest.value("sites", Json::array())) browser.sites.push_back(site);
    browser.headless = manifest.value("headless", true);
    browser.executablePath = options_.executablePath;
    browser.onBlocked = [weak](const std::string& what) {
      if (auto run = weak.lock()) run->blocked(what);
    };
    options_.launch(
        browser, [self](std::shared_ptr<BotBrowser> launched, std::optional<std::string> failure) {
          self->browser_ = std::move(launched);
          if (failure) return self->startFailed(*failure);
          if (self->stopped()) return self->end(self->finalStatus()), self->cleanUp();
          self->startChild();
        });
  }

  bool stopped() const { return cancel_.cancelled() || timedOut_; }
  std::string finalStatus() const {
    return cancel_.cancelled() ? "cancelled" : timedOut_ ? "timeout" : "failed";
  }

  void log(const std::string& level, const std::string& raw) {
    if (logCapped_) return;
    const std::string text = vm::js::cutUtf16(maskBotSecrets(raw, secrets_), kLogLineMax);
    logBytes_ += text.size();
    if (logBytes_ > kLogMaxBytes) {
      logCapped_ = true;
      emit_(Json{{"type", "log"},
                 {"level", "warn"},
                 {"text", "[düğüm] kayıt sınırı (64 KB) aşıldı; sonrası atlandı"}});
      return;
    }
    emit_(Json{{"type", "log"}, {"level", level}, {"text", text}});
  }
  void error(const std::string& raw) {
    if (ended_) return;
    emit_(Json{{"type", "error"},
               {"message", vm::js::cutUtf16(maskBotSecrets(raw, secrets_), kLogLineMax)}});
  }
  void end(const std::string& status) {
    if (ended_) return;
    ended_ = true;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
    emit_(Json{{"type", "exit"}, {"status", status}, {"durationMs", ms}});
  }
  void blocked(const std::string& what) {
    const std::string text = "engellendi: " + what;
    if (blocked_.count(text) || blocked_.size() >= kMaxBlockedLines) return;
    blocked_.insert(text);
    log("warn", text);
  }

  void writeFolder() const {
    fs::create_directories(runDir_ / "pkg");
    fs::create_directories(runDir_ / "tmp");
    for (const auto& [path, text] : message_["files"].items()) {
      const fs::path target = runDir_ / "pkg" / path;
      fs::create_directories(target.parent_path());
      std::ofstream out(target, std::ios::binary | std::ios::trunc);
      out << text.get<std::string>();
      if (!out) throw std::runtime_error("yazılamadı: " + path);
    }
    std::ofstream(runDir_ / "pkg" / "package.json", std::ios::binary | std::ios::trunc)
        << "{ \"type\": \"module\" }\n";
  }

  void startFailed(const std::string& why) {
    error("bot başlatılamadı: " + why);
    end(stopped() ? finalStatus() : "failed");
    cleanUp();
  }

  void startChild() {
    std::string pkg, tmp, runner, playwright, sites;
    std::string entry;
    try {
      pkg = fs::canonical(runDir_ / "pkg").string();
      tmp = fs::canonical(runDir_ / "tmp").string();
      runner = fs::canonical(options_.runnerPath).string();
      playwright = fs::canonical(options_.playwrightDir).string();
      sites = fs::canonical(options_.sitesModulePath).string();
      entry = message_["files"].contains("bot.ts") ? "bot.ts" : "bot.js";
    } catch (const std::exception& e) {
      return startFailed(e.what());
    }
    // Without a network of its own the child can reach nothing but the relay's Unix socket:
    // not the proxy, not the browser server, not any loopback service of the machine.
    const bool isolated = options_.sandboxed;
    if (isolated && browser_ && browser_->unixEndpoint.empty()) {
      return startFailed(sandboxFailedText("röle soketi yok"));
    }
    Json job{{"endpoint", !browser_  ? ""
                          : isolated ? browser_->unixEndpoint
                                     : browser_->endpoint},
             {"playwright", fileUrl(playwright + "/index.mjs")},
             {"sitesModule", fileUrl(sites)},
             {"entry", fileUrl(pkg + "/" + entry)},
             {"pkgDir", fileUrl(pkg) + "/"},
             {"trusted", Json::array({fileUrl(runner), fileUrl(playwright) + "/", fileUrl(sites)})},
             {"sites", message_["manifest"].value("sites", Json::array())},
             {"input", message_.value("input", Json::object())},
             {"secrets", message_.value("secrets", Json::object())},
             {"limits",
              {{"output", kOutputMaxBytes},
               {"artifact", kArtifactMaxBytes},
               {"artifacts", kRunArtifactsMaxBytes},
               {"logLine", kLogLineMax},
               {"maskMin", kSecretMaskMin}}}};
    vm::proc::SpawnOptions spawn;
    spawn.cwd = tmp;
    const auto env = vm::proc::currentEnv();
    std::string path;
    if (auto it = env.find("PATH"); it != env.end()) {
      path = it->second;
    } else if (auto it2 = env.find("Path"); it2 != env.end()) {
      path = it2->second;
    }
    spawn.env = vm::proc::Env{{"PATH", path}};
    spawn.stdinMode = vm::proc::StdinMode::pipe;
    spawn.platform = options_.platform;
    try {
      // Node.js 25's --allow-net only where the namespace leaves nothing to reach.
      auto args = botChildArgs(pkg, runner, sites, playwright, tmp, options_.maxOldSpaceMb,
                               options_.allowNet && isolated);
      std::string command = options_.execPath;
      if (isolated) {
        auto full = sandboxCommand(childSandbox(pkg, tmp, runner, sites, playwright, path),
                                   fs::canonical(options_.execPath).string(), args);
        command = full.front();
        args.assign(full.begin() + 1, full.end());
      }
      child_ = vm::proc::spawnCommand(io_, command, args, spawn);
    } catch (const std::exception& e) {
      return startFailed(e.what());
    }
    // Its events wait for the office to take the ones before them.
    throttle_ = std::make_unique<office::OutputThrottle>(
        options_.backlog, options_.scheduler,
        [child = std::weak_ptr<vm::proc::Child>(child_)](bool paused) {
          if (auto c = child.lock()) c->pauseOutput(paused);
        });
    if (stopped()) killChild();
    auto self = shared_from_this();
    child_->onStdout([self](std::string_view bytes) {
      self->onStdout(bytes);
      self->throttle_->check();
    });
    child_->onStderr([self](std::string_view bytes) {
      self->onStderr(bytes);
      self->throttle_->check();
    });
    child_->onClose([self](std::optional<int> code, std::optional<int>) {
      self->onClosed(code.value_or(137));
    });
    child_->writeStdin(vm::json::dump(job));
    child_->closeStdin();
  }

  // Node.js, the child program, the site matcher, playwright-core and the package read-only, its
  // tmp writable, the relay's socket folder; nothing else of the machine but /usr.
  SandboxSpec childSandbox(const std::string& pkg, const std::string& tmp,
                           const std::string& runner, const std::string& sites,
                           const std::string& playwright, const std::string& path) const {
    SandboxSpec spec;
    const fs::path bin = fs::canonical(options_.execPath).parent_path();
    spec.readOnly = {(bin.filename() == "bin" ? bin.parent_path() : bin).string(), runner, sites,
                     playwright, pkg};
    if (browser_ && !browser_->unixEndpoint.empty()) {
      // ws+unix://<folder>/relay.sock:/<path>
      const std::string socket =
          browser_->unixEndpoint.substr(10, browser_->unixEndpoint.rfind(":/") - 10);
      spec.readOnly.push_back(fs::path(socket).parent_path().string());
    }
    spec.writable = {tmp};
    // playwright-core asks for the home folder at import; with only PATH in the environment,
    // Node.js looks the user up there.
    spec.readOnlyIfPresent = {"/etc/passwd"};
    spec.env = {{"PATH", path}};
    spec.cwd = tmp;
    spec.memoryBytes = childMemoryBytes(options_.maxOldSpaceMb);
    return spec;
  }

  void killChild() {
    if (child_) vm::proc::killTree(*child_, options_.platform);
    if (throttle_) throttle_->release();  // a held-back child must reach its pipes' end
  }

  void onStdout(std::string_view bytes) {
    const std::size_t before = stdout_.size();
    stdout_.append(bytes);
    takeLines(stdout_, [this](const std::string& line) { onLine(line); });
    // The limit counts characters (UTF-16 units), kept up as the rest grows: a rest that only
    // grew adds the new bytes' count, one that lost its lines is counted afresh, once.
    stdoutUnits_ = stdout_.size() == before + bytes.size() ? stdoutUnits_ + utf16Units(bytes)
                                                           : utf16Units(stdout_);
    if (stdoutUnits_ > kMaxLineChars) {
      stdoutUnits_ = 0;
      stdout_.clear();
      stdout_.shrink_to_fit();
      error("bot süreci sınırı aşan bir satır yazdı; durduruldu");
      killChild();
    }
  }

  void onStderr(std::string_view bytes) {
    stderr_.append(bytes);
    takeLines(stderr_, [this](const std::string& line) {
      // V8 ends the process when the memory limit leaves it no room; say so in plain words.
      if (!memoryHit_ && line.find("Allocation failed") != std::string::npos) {
        memoryHit_ = true;
        error("bot sürecinin bellek sınırı aşıldı (en çok " +
              std::to_string(childMemoryBytes(options_.maxOldSpaceMb) >> 20) + " MB); süreç durdu");
      }
      log("warn", line);
    });
    if (vm::js::utf16Length(stderr_) > kLogLineMax) {
      log("warn", stderr_);
      stderr_.clear();
    }
  }

  void onLine(const std::string& line) {
    auto parsed = vm::json::parse(line);
    if (!parsed || !parsed->is_object() || !(*parsed)["type"].is_string()) {
      return log("info", line);
    }
    const std::string type = (*parsed)["type"].get<std::string>();
    auto checked = botEventSchema().parse(*parsed);
    if (!checked.ok) {
      if (type == "result") {
        resultRejected_ = true;
        return error("çıktı reddedildi: " +
                     (checked.problem.empty() ? "geçersiz" : issueText(checked.problem)));
      }
      return log("warn", "[düğüm] geçersiz olay atlandı (" + vm::js::cutUtf16(type, 20) +
                             "): " + issueText(checked.problem));
    }
    const Json& event = checked.value;
    if (type == "log") return log(event["level"], event["text"]);
    if (type == "error") return error(event["message"]);
    if (type == "artifact") return artifact(event);
    if (type == "result") return result(event);
  }

  void artifact(const Json& event) {
    const std::string name = event["name"];
    const auto size = event["size"].get<std::size_t>();
    if (base64DecodedSize(event["data"].get_ref<const std::string&>()) != size) {
      return error("dosya atlandı (" + name + "): boyut tutmuyor");
    }
    if (artifactBytes_ + size > kRunArtifactsMaxBytes) {
      return error("dosya atlandı (" + name + "): çalışma başına 25 MB aşıldı");
    }
    artifactBytes_ += size;
    emit_(event);
  }

  void result(const Json& event) {
    if (gotResult_) return log("warn", "[düğüm] ikinci çıktı atlandı");
    const Json output = event.contains("output") ? event["output"] : Json(nullptr);
    auto masked = maskBotValue(output, secrets_);
    if (!masked) {
      resultRejected_ = true;
      return error("çıktı reddedildi: maskelenen çıktı JSON olarak okunamadı");
    }
    if (vm::json::dump(*masked).size() > kOutputMaxBytes) {
      resultRejected_ = true;
      return error("çıktı çok büyük (en çok 64 KB JSON)");
    }
    gotResult_ = true;
    emit_(Json{{"type", "result"}, {"output", *masked}});
  }

  void onClosed(int code) {
    if (!stderr_.empty()) log("warn", stderr_);
    stderr_.clear();
    if (stopped()) {
      if (timedOut_) {
        error("süre doldu (" + std::to_string(message_.value("timeoutSec", 0)) +
              " sn); süreç ağacı öldürüldü");
      }
      end(finalStatus());
    } else if (code == 0 && gotResult_ && !resultRejected_) {
      end("ok");
    } else if (code == 0 && !gotResult_ && !resultRejected_) {
      error("bot çıktı vermeden bitti");
      end("failed");
    } else {
      end("failed");
    }
    cleanUp();
  }

  void cleanUp() {
    if (cleaning_) return;
    cleaning_ = true;
    if (cancelTimer_) std::exchange(cancelTimer_, nullptr)();
    subscription_.reset();
    killChild();
    auto self = shared_from_this();
    auto browser = std::exchange(browser_, nullptr);
    auto next = [self] { self->removeFolder(0); };
    if (browser && browser->close) {
      browser->close(next);
    } else {
      next();
    }
  }

  // On the pool, as the package was written; the run ends once its folder is gone.
  void removeFolder(int attempt) {
    if (runDir_.empty()) return finish();
    vm::runAsync<bool>(
        vm::defaultPool(), io_,
        [dir = runDir_] {
          std::error_code ec;
          fs::remove_all(dir, ec);
          return !ec;
        },
        [self = shared_from_this(), attempt](bool removed, std::exception_ptr) {
          if (removed || attempt >= 4) return self->finish();
          self->options_.scheduler->after(std::chrono::milliseconds(200),
                                          [self, attempt] { self->removeFolder(attempt + 1); });
        });
  }

  void finish() {
    end(finalStatus());
    if (auto done = std::exchange(done_, nullptr)) done();
  }

  boost::asio::io_context& io_;
  Json message_;
  std::function<void(const Json&)> emit_;
  CancelSignal cancel_;
  BotRunOptions options_;
  std::function<void()> done_;
  Clock::time_point start_;
  std::vector<std::string> secrets_;
  Scheduler::Cancel cancelTimer_;
  CancelSignal::Subscription subscription_;
  bool ended_ = false, logCapped_ = false, gotResult_ = false, resultRejected_ = false;
  bool timedOut_ = false, cleaning_ = false, memoryHit_ = false;
  std::size_t logBytes_ = 0, artifactBytes_ = 0;
  std::set<std::string> blocked_;
  fs::path runDir_;
  std::shared_ptr<BotBrowser> browser_;
  std::shared_ptr<vm::proc::Child> child_;
  std::unique_ptr<office::OutputThrottle> throttle_;
  std::string stdout_, stderr_;
  std::size_t stdoutUnits_ = 0;
};

}  // namespace

std::uint64_t childMemoryBytes(int maxOldSpaceMb) {
  return static_cast<std::uint64_t>(std::max(maxOldSpaceMb, 64)) * 2 * 1048576;
}

std::string fileUrl(const std::string& path) {
  static const std::string kPlain =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~/!$&'()*+,;=:@";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (kPlain.find(static_cast<char>(c)) != std::string::npos) {
      out += static_cast<char>(c);
    } else {
      static const char* kHex = "0123456789ABCDEF";
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::vector<std::string> botChildArgs(const std::string& pkg, const std::string& runner,
                                      const std::string& sites, const std::string& playwright,
                                      const std::string& tmp, int maxOldSpaceMb, bool allowNet) {
  // playwright-core asks at import whether it runs under WSL, by testing these two paths
  // outside any try; a refusal there would end the child before it starts.
  std::vector<std::string> args{"--permission",
                                "--allow-fs-read=" + pkg,
                                "--allow-fs-read=" + runner,
                                "--allow-fs-read=" + sites,
                                "--allow-fs-read=" + playwright,
                                "--allow-fs-read=" + tmp,
                                "--allow-fs-read=/proc/sys/fs/binfmt_misc/WSLInterop",
                                "--allow-fs-read=/run/WSL",
                                "--allow-fs-write=" + tmp,
                                "--experimental-strip-types",
                                "--disable-warning=ExperimentalWarning",
                                "--max-old-space-size=" + std::to_string(maxOldSpaceMb)};
  // The relay is the child's one connection; the browser's traffic is the proxy's affair.
  if (allowNet) args.push_back("--allow-net");
  args.push_back(runner);
  return args;
}

void runBot(boost::asio::io_context& io, const Json& message,
            std::function<void(const Json& event)> emit, CancelSignal cancel, BotRunOptions options,
            std::function<void()> done) {
  if (!options.scheduler) options.scheduler = makeAsioScheduler(io);
  std::make_shared<Run>(io, message, std::move(emit), std::move(cancel), std::move(options),
                        std::move(done))
      ->begin();
}

}  // namespace vm::bots
