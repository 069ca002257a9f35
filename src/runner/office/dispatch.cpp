// Office messages: dispatch on `t`, refusals that belong to the link, and the answers.
#include "common/async/worker_pool.h"
#include "common/text/jstext.h"
#include "runner/base/exec_error.h"
#include "runner/office/client_impl.h"
#include "runner/office/inbound.h"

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

// One row per office message: its name (a prefix for the terminal's), and the reader of its
// record with the handler the record goes to. A message no row names is ignored.
struct DeviceClient::Impl::InboundRow {
  std::string_view t;
  bool prefix = false;
  void (*handle)(Impl& self, const SocketPtr& sock, Json& message) = nullptr;
};

template <auto Read, auto Handle>
void DeviceClient::Impl::handleWith(Impl& self, const SocketPtr& sock, Json& message) {
  if (auto record = Read(message)) (self.*Handle)(sock, *record);
}

const DeviceClient::Impl::InboundRow* DeviceClient::Impl::findInbound(std::string_view t) {
  namespace in = inbound;
  static constexpr InboundRow kRows[] = {
      {"call", false, handleWith<in::readCall, &Impl::onCall>},  // the busiest first
      {"ping", false,
       [](Impl& self, const SocketPtr& sock, Json&) { self.send(sock, wire::pong()); }},
      {"welcome", false, handleWith<in::readSettings, &Impl::onSettings>},
      {"config", false, handleWith<in::readSettings, &Impl::onSettings>},
      {"term_", true, handleWith<in::readTerminal, &Impl::onTerminal>},
      {"run", false,
       [](Impl& self, const SocketPtr& sock, Json& message) {
         if (auto run = in::readRun(message, self.runBody_)) self.onRun(sock, *run);
       }},
      {"run_cancel", false, handleWith<in::readRunCancel, &Impl::onRunCancel>},
      {"bot_run", false, handleWith<in::readBotRun, &Impl::onBotRun>},
      {"bot_cancel", false, handleWith<in::readBotCancel, &Impl::onBotCancel>},
      {"mirror", false, handleWith<in::readService, &Impl::onMirror>},
      {"keys", false, handleWith<in::readService, &Impl::onKeys>},
      {"verify", false, handleWith<in::readService, &Impl::onVerify>},
  };
  for (const InboundRow& row : kRows) {
    if (row.prefix ? t.starts_with(row.t) : t == row.t) return &row;
  }
  return nullptr;
}

void DeviceClient::Impl::dispatch(const SocketPtr& sock, Json& msg) {
  auto t = msg.find("t");
  if (t == msg.end() || !t->is_string()) return;
  if (const InboundRow* row = findInbound(t->get_ref<const std::string&>())) {
    row->handle(*this, sock, msg);
  }
}

void DeviceClient::Impl::onRunCancel(const SocketPtr&, const inbound::Cancel& cancel) {
  if (auto it = turns_.find(cancel.id); it != turns_.end()) it->second->cancel.cancel();
}

void DeviceClient::Impl::onBotCancel(const SocketPtr&, const inbound::Cancel& cancel) {
  if (auto it = botRuns_.find(cancel.id); it != botRuns_.end()) it->second->cancel.cancel();
}

void DeviceClient::Impl::onSettings(const SocketPtr&, const inbound::Settings& record) {
  const wire::LinkSettings& settings = record.settings;
  const bool welcome = record.welcome;
  level_ = settings.level;
  hardFloor_ = settings.hardFloor;
  ClientState online{ClientState::Status::Online};
  online.deviceId = welcome ? settings.deviceId : std::string();
  online.level = level_;
  online.hardFloor = hardFloor_;
  setState(online);
  terminal_->enforce();
}

void DeviceClient::Impl::onCall(const SocketPtr& sock, inbound::Call& call) {
  const std::string& id = call.id;
  if (!opts_.calls) return send(sock, wire::resultError(id, "bu düğümde cihaz eylemi yürütülmez"));
  auto& engine = *opts_.calls;
  // The frame's members move on into the typed action: nothing is copied on the way.
  CallEngine::Checked checked = engine.validate(std::move(call.action), std::move(call.params));
  if (!checked.action) {
    return send(sock, wire::resultError(id, engine.sanitize("geçersiz çağrı: " + checked.problem)));
  }
  auto refusal = engine.gate(*checked.action, call.approvalId, {level_, hardFloor_});
  if (refusal) {
    activity("reddedildi · " + checked.action->action + " · " + *refusal);
    return send(sock, wire::resultError(id, engine.sanitize(*refusal)));
  }
  executeCall(sock, std::move(checked.action), id, call.approvalId.has_value());
}

void DeviceClient::Impl::executeCall(const SocketPtr& sock,
                                     std::shared_ptr<const CallEngine::Action> action,
                                     const std::string& id, bool approved) {
  std::weak_ptr<Impl> weak = weak_from_this();
  auto engine = opts_.calls;
  CallEngine::Run run;
  run.approved = approved;
  run.hardFloorNow = [weak] {
    auto self = weak.lock();
    return self ? self->hardFloor_.load() : true;
  };
  std::uint64_t serial = nextCall_++;
  calls_[serial] = run.cancel;
  // The typed action is shared with the answer, which names it in the activity line.
  engine->execute(action, run, [weak, sock, id, action, serial](Outcome out) {
    const std::string& name = action->action;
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

void DeviceClient::Impl::onRun(const SocketPtr& sock, const inbound::Run& run) {
  const std::string& id = run.id;
  auto refuse = [&](const std::string& text) {
    send(sock, wire::runEvent(id, wire::event::error(text)));
  };
  if (!run.body) return refuse("geçersiz tur: " + run.problem);
  if (turns_.count(id)) return refuse("bu kimlikle bir tur zaten sürüyor");
  if (!opts_.turns) return refuse("bu düğümde ajan turu çalışmaz");
  if (static_cast<int>(turns_.size()) >= opts_.runner.maxTurns) return refuse("düğüm meşgul");
  const RunBody& turn = *run.body;
  activity("tur · " + turn.agentId + " · " + turn.cliName());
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

void DeviceClient::Impl::onBotRun(const SocketPtr& sock, const inbound::BotRun& record) {
  const std::string& runId = record.runId;
  const Json& message = *record.message;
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

void DeviceClient::Impl::onMirror(const SocketPtr& sock, const inbound::Service& call) {
  const std::string& id = call.id;
  if (!opts_.mirror) return send(sock, wire::resultError(id, "bu düğümde not aynası yok"));
  schema::Result checked = opts_.mirror->validate(*call.call);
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

void DeviceClient::Impl::onKeys(const SocketPtr& sock, const inbound::Service& request) {
  const std::string& id = request.id;
  if (!opts_.keys) return send(sock, wire::resultError(id, "bu düğümde anahtar deposu yok"));
  schema::Result checked = opts_.keys->validate(*request.call);
  if (!checked.ok) {
    return send(sock, wire::resultError(id, "geçersiz anahtar çağrısı: " + checked.problem));
  }
  std::string op = textOr(checked.value, "op");
  auto engine = opts_.keys;
  auto data = std::make_shared<Json>();
  auto call = std::make_shared<const Json>(std::move(checked.value));
  // The store keeps its changing operations in order itself; neither a read nor a change waits
  // here for a check of all keys.
  offload([engine, call, data] { *data = engine->execute(*call); },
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

void DeviceClient::Impl::onVerify(const SocketPtr& sock, const inbound::Service& call) {
  const std::string& id = call.id;
  if (level_ == DeviceLevel::Read) {
    return send(
        sock,
        wire::resultError(
            id, "Bu cihaz yalnız okumaya açık; doğrulama komutu koşmaz (Ayarlar → Cihazlar)."));
  }
  if (!opts_.verify) return send(sock, wire::resultError(id, "bu düğümde doğrulama yok"));
  schema::Result checked = opts_.verify->validate(*call.call);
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

void DeviceClient::Impl::onTerminal(const SocketPtr& sock, inbound::Terminal& m) {
  const std::string& t = m.t;
  const std::string& id = m.id;
  if (t == "term_dirs") {
    std::weak_ptr<Impl> weak = weak_from_this();
    return terminal_->dirs(m.repo, [weak, sock, id](Outcome out) {
      auto self = weak.lock();
      if (!self) return;
      if (!out.ok) return self->send(sock, wire::resultError(id, cut(out.error, kCutDirs)));
      self->sendText(sock, wire::resultOkText(id, out.data));
    });
  }
  if (t == "term_open") return terminal_->open(id, m.cwd, m.cols, m.rows);
  if (t == "term_in") return terminal_->input(id, m.data);
  if (t == "term_resize") return terminal_->resize(id, m.cols, m.rows);
  if (t == "term_close") return terminal_->close(id, std::nullopt);
}

}  // namespace vm::office
