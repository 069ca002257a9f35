// Office messages: dispatch on `t`, refusals that belong to the link, and the answers.
#include "common/exec_error.h"
#include "common/jstext.h"
#include "common/worker_pool.h"
#include "runner/office/client_impl.h"

namespace vm::office {
namespace {

constexpr std::size_t kCutCall = 2000;
constexpr std::size_t kCutTurn = 2000;
constexpr std::size_t kCutMirror = 2000;
constexpr std::size_t kCutKeys = 500;
constexpr std::size_t kCutVerify = 500;
constexpr std::size_t kCutDirs = 500;
constexpr std::size_t kCutActivity = 80;

std::string cut(std::string_view text, std::size_t units) { return vm::js::cutUtf16(text, units); }

// A stream's events go to the socket its request came on; once that socket is gone nothing
// waits on it.
Backlog backlogOf(const std::shared_ptr<DeviceSocket>& sock) {
  return [weak = std::weak_ptr<DeviceSocket>(sock)]() -> std::size_t {
    auto s = weak.lock();
    return s ? s->queuedBytes() : 0;
  };
}

// The message without its envelope fields, as the engines' records expect it.
Json withoutEnvelope(const Json& message) {
  Json out = message;
  out.erase("t");
  out.erase("id");
  return out;
}

std::string textOr(const Json& object, const char* key, std::string fallback = {}) {
  auto value = vm::json::getString(object, key);
  return value ? *value : fallback;
}

}  // namespace

// The io thread parses a frame up to this size itself; a larger one (a 100 MiB frame takes
// minutes and gigabytes) is parsed on the worker pool, so pongs, terminals and turns go on.
constexpr std::size_t kInlineFrameBytes = 128u << 10;

void DeviceClient::Impl::onMessage(const SocketPtr& sock, std::string payload) {
  if (!isCurrent(sock)) return;
  if (inbound_.empty() && payload.size() <= kInlineFrameBytes) {
    if (auto parsed = wire::readFrame(payload)) dispatch(sock, *parsed);
    return;
  }
  auto entry = std::make_shared<Inbound>();
  entry->sock = sock;
  inbound_.push_back(entry);
  if (payload.size() <= kInlineFrameBytes) {
    entry->message = wire::readFrame(payload);
    entry->ready = true;
    return;
  }
  entry->large = true;
  // The pool's side holds only the text and the tree, never the entry: the last owner of a
  // socket must not be a pool thread.
  auto frame = std::make_shared<std::string>(std::move(payload));
  auto parsed = std::make_shared<std::optional<Json>>();
  offload([frame, parsed] { *parsed = wire::readFrame(*frame); },
          [weak = weak_from_this(), entry, parsed](std::exception_ptr error) {
            auto self = weak.lock();
            if (!self) return;
            // An exception (out of memory) drops the frame like any unreadable one.
            if (!error) entry->message = std::move(*parsed);
            entry->ready = true;
            self->drainInbound();
          });
}

void DeviceClient::Impl::drainInbound() {
  while (!inbound_.empty() && inbound_.front()->ready) {
    auto entry = std::move(inbound_.front());
    inbound_.pop_front();
    if (entry->message && isCurrent(entry->sock)) dispatch(entry->sock, *entry->message);
    // Freeing a large tree takes about as long as building it: that too leaves the io thread.
    if (entry->large && entry->message) {
      opts_.pool->post([tree = std::make_shared<Json>(std::move(*entry->message))] {});
    }
  }
}

void DeviceClient::Impl::dispatch(const SocketPtr& sock, const Json& msg) {
  auto t = vm::json::getString(msg, "t");
  if (!t) return;
  auto id = vm::json::getString(msg, "id");
  auto runId = vm::json::getString(msg, "runId");
  if (*t == "ping") return send(sock, wire::pong());
  if (*t == "welcome" || *t == "config") return onSettings(msg, *t == "welcome");
  if (t->starts_with("term_")) return onTerminal(sock, msg);
  if (*t == "run" && id) {
    return onRun(sock, *id, msg.contains("body") ? msg["body"] : Json());
  }
  if (*t == "run_cancel" && id) {
    if (auto it = turns_.find(*id); it != turns_.end()) it->second->cancel.cancel();
    return;
  }
  if (*t == "bot_run" && runId) return onBotRun(sock, msg, *runId);
  if (*t == "bot_cancel" && runId) {
    if (auto it = botRuns_.find(*runId); it != botRuns_.end()) it->second->cancel.cancel();
    return;
  }
  if (*t == "mirror" && id) return onMirror(sock, msg, *id);
  if (*t == "keys" && id) return onKeys(sock, msg, *id);
  if (*t == "verify" && id) return onVerify(sock, msg, *id);
  if (*t == "call" && id) return onCall(sock, msg, *id);
}

void DeviceClient::Impl::onSettings(const Json& message, bool welcome) {
  wire::LinkSettings settings = wire::readSettings(message);
  level_ = settings.level;
  hardFloor_ = settings.hardFloor;
  ClientState online{ClientState::Status::Online};
  online.deviceId = welcome ? settings.deviceId : std::string();
  online.level = level_;
  online.hardFloor = hardFloor_;
  setState(online);
  terminal_->enforce();
}

void DeviceClient::Impl::onCall(const SocketPtr& sock, const Json& message, const std::string& id) {
  if (!opts_.calls) return send(sock, wire::resultError(id, "bu düğümde cihaz eylemi yürütülmez"));
  auto& engine = *opts_.calls;
  // Read in place: the frame's members are not copied on their way to validation.
  static const Json kAbsent;
  static const Json kNoParams = Json::object();
  auto member = [&message](const char* key) -> const Json& {
    auto it = message.find(key);
    return it == message.end() ? kAbsent : *it;
  };
  const Json& params = member("params");
  CallEngine::Checked checked =
      engine.validate(member("action"), params.is_null() ? kNoParams : params);
  if (!checked.action) {
    return send(sock, wire::resultError(id, engine.sanitize("geçersiz çağrı: " + checked.problem)));
  }
  std::string name = checked.action->name();
  auto approvalId = wire::approvalIdOf(message);
  auto refusal = engine.gate(*checked.action, approvalId, {level_, hardFloor_});
  if (refusal) {
    activity("reddedildi · " + name + " · " + *refusal);
    return send(sock, wire::resultError(id, engine.sanitize(*refusal)));
  }
  executeCall(sock, std::move(checked.action), id, approvalId.has_value());
}

void DeviceClient::Impl::executeCall(const SocketPtr& sock,
                                     std::shared_ptr<const CallEngine::Action> action,
                                     const std::string& id, bool approved) {
  std::weak_ptr<Impl> weak = weak_from_this();
  std::string name = action->name();
  auto engine = opts_.calls;
  CallEngine::Run run;
  run.approved = approved;
  run.hardFloorNow = [weak] {
    auto self = weak.lock();
    return self ? self->hardFloor_.load() : true;
  };
  std::uint64_t serial = nextCall_++;
  calls_[serial] = run.cancel;
  engine->execute(std::move(action), run, [weak, sock, id, name, serial](Outcome out) {
    auto self = weak.lock();
    if (!self) return;
    self->calls_.erase(serial);
    if (out.ok) {
      self->activity("yürütüldü · " + name);
      return self->sendText(sock, wire::resultOkText(id, out.data));
    }
    self->activity("hata · " + name + " · " + cut(out.error, kCutActivity));
    self->send(sock, wire::resultError(id, self->opts_.calls->sanitize(cut(out.error, kCutCall))));
  });
}

void DeviceClient::Impl::endItem(std::map<std::string, std::shared_ptr<RunningItem>>& table,
                                 const std::string& id, const std::shared_ptr<RunningItem>& item) {
  if (auto it = table.find(id); it != table.end() && it->second == item) table.erase(it);
  for (auto& fn : std::exchange(item->onEnd, {})) fn();
}

void DeviceClient::Impl::onRun(const SocketPtr& sock, const std::string& id, const Json& body) {
  auto refuse = [&](const std::string& text) {
    send(sock, wire::runEvent(id, wire::event::error(text)));
  };
  schema::Result checked = runBody_.parse(body);
  if (!checked.ok) return refuse("geçersiz tur: " + checked.problem);
  if (turns_.count(id)) return refuse("bu kimlikle bir tur zaten sürüyor");
  if (!opts_.turns) return refuse("bu düğümde ajan turu çalışmaz");
  if (static_cast<int>(turns_.size()) >= opts_.runner.maxTurns) return refuse("düğüm meşgul");
  const Json& validated = checked.value;
  const RunBody turn = readRunBody(validated);
  activity("tur · " + textOr(validated, "agentId") + " · " + textOr(validated, "cli", "agy"));
  auto item = std::make_shared<RunningItem>();
  turns_[id] = item;
  std::weak_ptr<Impl> weak = weak_from_this();
  TurnOptions options{opts_.runner.cardsDir, opts_.runner.workRoot, level_,
                      [weak] {
                        auto self = weak.lock();
                        return self ? self->hardFloor_.load() : true;
                      },
                      backlogOf(sock)};
  auto sink = [weak, sock, id](const Json& event) {
    if (auto self = weak.lock()) self->send(sock, wire::runEvent(id, event));
  };
  opts_.turns->run(turn, sink, item->cancel, options,
                   [weak, sock, id, item](std::optional<std::string> failure) {
                     auto self = weak.lock();
                     if (!self) return;
                     if (failure) {
                       self->send(sock,
                                  wire::runEvent(id, wire::event::error(cut(*failure, kCutTurn))));
                     }
                     self->endItem(self->turns_, id, item);
                   });
}

void DeviceClient::Impl::refuseBot(const SocketPtr& sock, const std::string& runId,
                                   const std::string& text) {
  send(sock, wire::botEvent(runId, Json{{"type", "error"}, {"message", text}}));
  send(sock,
       wire::botEvent(runId, Json{{"type", "exit"}, {"status", "failed"}, {"durationMs", 0}}));
}

void DeviceClient::Impl::onBotRun(const SocketPtr& sock, const Json& message,
                                  const std::string& runId) {
  if (!opts_.botEngine) return refuseBot(sock, runId, "bu düğümde bot çalışmaz");
  schema::Result checked = opts_.botEngine->validate(message);
  if (!checked.ok) {
    // The record names its problem as "<path>: <text>"; bot refusals read "<path> <text>".
    std::string problem = checked.problem;
    if (auto colon = problem.find(": "); colon != std::string::npos && problem.find(' ') > colon) {
      problem.erase(colon, 1);
    }
    return refuseBot(sock, runId, vm::js::trim("geçersiz bot çalışması: " + problem));
  }
  const Json& run = checked.value;
  const Json manifest = run.contains("manifest") ? run["manifest"] : Json::object();
  bool sideEffects = manifest.is_object() && manifest.value("sideEffects", false) == true;
  if (sideEffects && level_ == DeviceLevel::Read) {
    return refuseBot(sock, runId, "Bu cihaz yalnız okumaya açık; yan etkili bot çalışmaz.");
  }
  if (botRuns_.count(runId))
    return refuseBot(sock, runId, "bu kimlikle bir bot çalışması zaten sürüyor");
  if (botRuns_.size() >= kBotMaxConcurrent) {
    return refuseBot(sock, runId, "düğüm meşgul (aynı anda en çok iki bot)");
  }
  activity("bot · " + textOr(manifest, "name") + " · " + textOr(run, "botId"));
  auto item = std::make_shared<RunningItem>();
  botRuns_[runId] = item;
  auto exited = std::make_shared<bool>(false);
  std::weak_ptr<Impl> weak = weak_from_this();
  auto sink = [weak, sock, runId, exited](const Json& event) {
    auto self = weak.lock();
    if (!self || *exited) return;
    if (vm::json::getString(event, "type") == "exit") *exited = true;
    self->send(sock, wire::botEvent(runId, event));
  };
  opts_.botEngine->run(run, sink, item->cancel, opts_.bots.workRoot, backlogOf(sock),
                       [weak, sock, runId, item, exited, sink](std::optional<std::string> failure) {
                         auto self = weak.lock();
                         if (!self) return;
                         if (failure)
                           sink(Json{{"type", "error"}, {"message", cut(*failure, kCutTurn)}});
                         if (!*exited) {
                           const char* status = item->cancel.cancelled() ? "cancelled" : "failed";
                           sink(Json{{"type", "exit"}, {"status", status}, {"durationMs", 0}});
                         }
                         self->endItem(self->botRuns_, runId, item);
                       });
}

void DeviceClient::Impl::onMirror(const SocketPtr& sock, const Json& message,
                                  const std::string& id) {
  if (!opts_.mirror) return send(sock, wire::resultError(id, "bu düğümde not aynası yok"));
  schema::Result checked = opts_.mirror->validate(withoutEnvelope(message));
  if (!checked.ok) {
    return send(sock, wire::resultError(id, "geçersiz ayna çağrısı: " + checked.problem));
  }
  std::string op = textOr(checked.value, "op");
  std::weak_ptr<Impl> weak = weak_from_this();
  opts_.mirror->execute(checked.value, [weak, sock, id, op](Outcome out) {
    auto self = weak.lock();
    if (!self) return;
    if (!out.ok) return self->send(sock, wire::resultError(id, cut(out.error, kCutMirror)));
    if (op == "mirror_write" || op == "mirror_write_bin" || op == "mirror_delete") {
      self->activity("ayna · " + op);
    }
    self->sendText(sock, wire::resultOkText(id, out.data));
  });
}

void DeviceClient::Impl::onKeys(const SocketPtr& sock, const Json& message, const std::string& id) {
  if (!opts_.keys) return send(sock, wire::resultError(id, "bu düğümde anahtar deposu yok"));
  schema::Result checked = opts_.keys->validate(withoutEnvelope(message));
  if (!checked.ok) {
    return send(sock, wire::resultError(id, "geçersiz anahtar çağrısı: " + checked.problem));
  }
  std::string op = textOr(checked.value, "op");
  auto engine = opts_.keys;
  auto data = std::make_shared<Json>();
  Json call = checked.value;
  // The store keeps its changing operations in order itself; neither a read nor a change waits
  // here for a check of all keys.
  offload([engine, call, data] { *data = engine->execute(call); },
          [this, sock, id, op, data](std::exception_ptr error) {
            if (error) {
              std::string text = errorText(error, "anahtar işlemi başarısız");
              return send(sock, wire::resultError(id, cut(text, kCutKeys)));
            }
            if (op != "keys_list" && op != "keys_backup") {
              activity("anahtarlar · " + op);
              if (isCurrent(sock) && data->is_object() && data->contains("keys")) {
                send(sock, wire::apiKeys((*data)["keys"]));
              }
            }
            send(sock, wire::resultOk(id, *data));
            if (op != "keys_list" && op != "keys_backup" && op != "keys_check") sendHello(sock);
          });
}

void DeviceClient::Impl::onVerify(const SocketPtr& sock, const Json& message,
                                  const std::string& id) {
  if (level_ == DeviceLevel::Read) {
    return send(
        sock,
        wire::resultError(
            id, "Bu cihaz yalnız okumaya açık; doğrulama komutu koşmaz (Ayarlar → Cihazlar)."));
  }
  if (!opts_.verify) return send(sock, wire::resultError(id, "bu düğümde doğrulama yok"));
  schema::Result checked = opts_.verify->validate(withoutEnvelope(message));
  if (!checked.ok)
    return send(sock, wire::resultError(id, "geçersiz doğrulama: " + checked.problem));
  std::string agentId = textOr(checked.value, "agentId");
  const std::uint64_t serial = nextVerify_++;
  CancelSignal cancel;
  verifies_[serial] = cancel;
  std::weak_ptr<Impl> weak = weak_from_this();
  opts_.verify->run(
      checked.value, opts_.runner.workRoot, cancel, [weak, sock, id, agentId, serial](Outcome out) {
        auto self = weak.lock();
        if (!self) return;
        self->verifies_.erase(serial);
        if (!out.ok) {
          return self->send(sock, wire::resultError(id, cut(out.error, kCutVerify)));
        }
        bool passed = out.data.is_object() && out.data.value("ok", false) == true;
        self->activity("doğrulama · " + agentId + (passed ? " · geçti" : " · kırıldı"));
        self->sendText(sock, wire::resultOkText(id, out.data));
      });
}

void DeviceClient::Impl::onTerminal(const SocketPtr& sock, const Json& message) {
  schema::Result checked = terminalInbound_.parse(message);
  if (!checked.ok) return;
  const Json& m = checked.value;
  std::string t = textOr(m, "t");
  std::string id = textOr(m, "id");
  if (t == "term_dirs") {
    auto repo = vm::json::getString(m, "repo");
    std::weak_ptr<Impl> weak = weak_from_this();
    return terminal_->dirs(repo, [weak, sock, id](Outcome out) {
      auto self = weak.lock();
      if (!self) return;
      if (!out.ok) return self->send(sock, wire::resultError(id, cut(out.error, kCutDirs)));
      self->sendText(sock, wire::resultOkText(id, out.data));
    });
  }
  if (t == "term_open") {
    auto cwd = vm::json::getString(m, "cwd");
    return terminal_->open(id, cwd, m["cols"].get<int>(), m["rows"].get<int>());
  }
  if (t == "term_in") return terminal_->input(id, m["data"].get<std::string>());
  if (t == "term_resize") return terminal_->resize(id, m["cols"].get<int>(), m["rows"].get<int>());
  if (t == "term_close") return terminal_->close(id, std::nullopt);
}

}  // namespace vm::office
