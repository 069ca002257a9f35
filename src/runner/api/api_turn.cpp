#include "runner/api/api_turn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <mutex>
#include <set>

#include "common/async/owned_threads.h"
#include "common/async/scheduler.h"
#include "common/crypto/crypto.h"
#include "common/sys/files.h"
#include "common/text/jstext.h"
#include "runner/api/key_store.h"
#include "runner/api/local_tools.h"
#include "runner/api/provider_wire.h"
#include "runner/office/output_throttle.h"
#include "runner/office/wire.h"
#include "runner/rules/rules.h"

namespace vm::api {
namespace fs = std::filesystem;
namespace event = office::wire::event;

namespace {

constexpr std::size_t kErrorCut = 4000;
constexpr std::size_t kToolLineCut = 2000;
constexpr std::size_t kHttpBodyCut = 500;
constexpr std::size_t kDescriptionCut = 1000;
constexpr std::size_t kSessionToolCut = 4000;
constexpr std::size_t kSessionReadMax = 64u << 20;
constexpr auto kMinRequest = std::chrono::seconds(10);
constexpr auto kMaxRequest = std::chrono::seconds(300);
constexpr const char* kOfficePrefix = "mcp__office__";

// Ends the turn from inside the loop with an `error` event.
struct TurnFailure {
  std::string message;
};

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

Json usageLine(const ReplyUsage& u, bool totals) {
  Json usage = Json::object();
  usage["input_tokens"] = u.freshInput;
  if (totals) {
    usage["output_tokens"] = u.output;
    usage["cache_read_input_tokens"] = u.cached;
    if (u.cacheCreation > 0) usage["cache_creation_input_tokens"] = u.cacheCreation;
  } else {
    usage["cache_read_input_tokens"] = u.cached;
    if (u.cacheCreation > 0) usage["cache_creation_input_tokens"] = u.cacheCreation;
    usage["output_tokens"] = u.output;
  }
  return usage;
}

// Every text of `value` masked.
Json masked(Json value, const std::vector<std::string>& secrets) {
  if (value.is_string()) return maskSecrets(value.get<std::string>(), secrets);
  if (value.is_structured()) {
    for (auto& item : value) item = masked(std::move(item), secrets);
  }
  return value;
}

// The field a provider's requests need of a key; empty when they need none.
std::string_view fieldNeeded(std::string_view provider) {
  if (provider == "ollama") return {};
  if (provider == "custom") return "baseUrl";
  return "apiKey";
}

bool carries(const Json& key, std::string_view field) {
  if (field.empty()) return true;
  auto fields = key.find("fields");
  if (fields == key.end() || !fields->is_object()) return false;
  auto value = json::getString(*fields, field);
  return value && !value->empty();
}

std::string cutTool(const std::string& text) {
  if (js::utf16Length(text) <= kOutputMax) return text;
  return js::cutUtf16(text, kOutputMax) + "…(kesildi)";
}

class Turn {
 public:
  Turn(const office::RunBody& body, const ApiEmit& emit, const ApiTurnControl& control,
       const ApiTurnOptions& options)
      : body_(body), emit_(emit), control_(control), options_(options) {}

  void run() {
    try {
      if (body_.mcpToken && !body_.mcpToken->empty()) secrets_.push_back(*body_.mcpToken);
      loop();
    } catch (const TurnFailure& failure) {
      fail(failure.message);
    } catch (const std::exception& e) {
      fail(e.what());
    } catch (...) {
      fail("bilinmeyen hata");
    }
  }

 private:
  void fail(const std::string& message) {
    if (control_.signal.cancelled()) return emit(event::error("tur iptal edildi"));
    emit(event::error(js::cutUtf16("API turu düştü: " + mask(message), kErrorCut)));
  }

  // Every event leaves through here: neither the key in use nor the office token goes with it.
  void emit(Json ev) {
    for (const char* field : {"text", "message"}) {
      auto it = ev.find(field);
      if (it != ev.end() && it->is_string()) *it = mask(it->get<std::string>());
    }
    emit_(ev);
  }
  std::string mask(std::string text) const { return maskSecrets(std::move(text), secrets_); }

  void line(const Json& record) {
    emit(event::stdoutText(json::dump(masked(record, secrets_)) + "\n"));
  }
  void stderrText(const std::string& text) { emit(event::stderrText(text)); }

  void loop() {
    const std::string conversation =
        body_.conversationId ? *body_.conversationId : crypto::randomUuid();
    auto provider = apiProviderOf(body_.model);
    if (!provider) {
      stderrText("geçersiz API modeli: " + body_.model);
      return emit(event::exit(1));
    }
    provider_ = *provider;
    session_ = conversation;
    const std::string model = body_.model.substr(provider_.size() + 1);
    const Json keys = options_.readKeys ? options_.readKeys() : Json::array();
    auto key = pickKey(keys, provider_);
    if (!key) {
      stderrText("Bu düğümde " + provider_ + " anahtarı yok (Yapay zekâ → API anahtarları).");
      return emit(event::exit(1));
    }
    const Json fields = key->value("fields", Json::object());
    for (std::string& secret : secretValues(provider_, fields)) secrets_.push_back(secret);
    if (fieldNeeded(provider_) == "apiKey" && !carries(*key, "apiKey")) {
      stderrText("Bu düğümde API key taşıyan kullanılabilir " + provider_ +
                 " anahtarı yok; yönetim anahtarıyla API turu çalışmaz (Yapay zekâ → API "
                 "anahtarları).");
      return emit(event::exit(1));
    }
    auto base = apiBaseUrl(provider_, fields, options_.hosts);
    if (!base) {
      stderrText(provider_ + " için adres yok");
      return emit(event::exit(1));
    }
    const std::string apiKey = json::getString(fields, "apiKey").value_or("");

    cwd_ = (fs::path(options_.workRoot) / body_.agentId).string();
    fs::create_directories(cwd_);

    const bool decision = body_.decision();
    Json tools = Json::array();
    std::vector<std::string> names;
    if (!decision) {
      if (body_.hasOffice()) {
        // The office's cancel lets a call go; the deadline does not: a tool call already made
        // may change the office, and its answer belongs in the conversation.
        office_.emplace(*body_.mcpUrl, *body_.mcpToken, options_.office, control_.signal);
        try {
          for (const Json& tool : office_->tools()) addOfficeTool(tool, tools, names);
        } catch (const std::exception& e) {
          if (control_.signal.cancelled()) throw;  // ends as a cancelled provider request does
          stderrText(std::string("ofis araçları alınamadı: ") + e.what() + "\n");
        }
      }
      for (const LocalTool* tool : localToolsFor(options_.level)) {
        // A name the office already offers goes to the office; providers refuse a tool list
        // that names a tool twice.
        if (officeTools_.count(tool->name)) continue;
        tools.push_back({{"type", "function"},
                         {"function",
                          {{"name", tool->name},
                           {"description", tool->description},
                           {"parameters", tool->parameters}}}});
        names.push_back(tool->name);
        localTools_[tool->name] = tool;
      }
    }
    line({{"type", "system"},
          {"subtype", "init"},
          {"session_id", conversation},
          {"cwd", cwd_},
          {"tools", names},
          {"permissionMode", safety::deviceLevelName(options_.level)}});

    Json messages =
        body_.conversationId ? loadSession(options_.workRoot, conversation) : Json::array();
    messages.push_back({{"role", "user"}, {"content", body_.prompt}});
    const int cap = decision ? 1 : options_.maxSteps;
    std::string finalText;
    for (int step = 1; step <= cap; ++step) {
      if (control_.abort.cancelled()) break;
      http::Request req = buildProviderRequest(provider_, *base, model, apiKey, messages, tools);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          control_.deadline - std::chrono::steady_clock::now());
      req.timeoutMs = std::clamp<std::chrono::milliseconds>(left, kMinRequest, kMaxRequest).count();
      req.maxBodyBytes = kMaxProviderReplyBytes;
      req.useEnvProxy = false;  // as the key checks of the same providers
      http::Response reply = send(req);
      if (reply.status < 200 || reply.status > 299) return httpFailure(reply);
      const ParsedReply parsed =
          readProviderReply(provider_, reply.header("content-type").value_or(""), reply.body);
      totals_.freshInput += parsed.usage.freshInput;
      totals_.output += parsed.usage.output;
      totals_.cached += parsed.usage.cached;
      totals_.cacheCreation += parsed.usage.cacheCreation;
      if (parsed.error) return failure(parsed.error->kind, parsed.error->message);
      assistantLine(parsed, step);
      Json assistant = {{"role", "assistant"},
                        {"content", parsed.text.empty() ? Json(nullptr) : Json(parsed.text)}};
      if (!parsed.calls.empty()) {
        Json calls = Json::array();
        for (const ReplyCall& call : parsed.calls) {
          calls.push_back({{"id", call.id},
                           {"type", "function"},
                           {"function", {{"name", call.name}, {"arguments", call.argumentsText}}}});
        }
        assistant["tool_calls"] = std::move(calls);
      }
      messages.push_back(std::move(assistant));
      if (parsed.calls.empty()) {
        finalText = parsed.text;
        break;
      }
      for (const ReplyCall& call : parsed.calls) {
        const std::string result = cutTool(mask(execute(call)));
        messages.push_back({{"role", "tool"}, {"tool_call_id", call.id}, {"content", result}});
        line({{"type", "user"},
              {"message",
               {{"content", Json::array({{{"type", "tool_result"},
                                          {"tool_use_id", call.id},
                                          {"content", js::cutUtf16(result, kToolLineCut)}}})}}}});
      }
      if (step == cap) finalText = parsed.text.empty() ? "Adım sınırına ulaşıldı." : parsed.text;
    }
    if (control_.signal.cancelled()) return emit(event::error("tur iptal edildi"));
    if (control_.deadlineFired->load()) {
      stderrText("\n[düğüm] süre doldu (" + std::to_string(body_.timeoutSec) + " sn)\n");
    }
    try {
      saveSession(options_.workRoot, conversation, masked(std::move(messages), secrets_));
    } catch (...) {
      // The turn's answer matters more than its memory; the next turn starts afresh.
    }
    line({{"type", "result"},
          {"subtype", "success"},
          {"is_error", false},
          {"result", finalText},
          {"session_id", conversation},
          {"usage", usageLine(totals_, true)}});
    emit(event::exit(0));
  }

  void addOfficeTool(const Json& tool, Json& tools, std::vector<std::string>& names) {
    auto name = json::getString(tool, "name");
    if (!name || officeTools_.count(*name)) return;
    officeTools_.insert(*name);
    const Json* schema = tool.contains("inputSchema") && tool["inputSchema"].is_object()
                             ? &tool["inputSchema"]
                             : nullptr;
    tools.push_back(
        {{"type", "function"},
         {"function",
          {{"name", *name},
           {"description",
            js::cutUtf16(json::getString(tool, "description").value_or(""), kDescriptionCut)},
           {"parameters",
            schema ? *schema : Json{{"type", "object"}, {"properties", Json::object()}}}}}});
    names.push_back(kOfficePrefix + *name);
  }

  http::Response send(const http::Request& req) {
    if (options_.provider) return options_.provider(req, control_.abort);
    return http::request(req, &control_.abort);
  }

  void httpFailure(const http::Response& reply) {
    std::string kind = reply.status == 429 ? "status 429 Too Many Requests"
                       : reply.status == 401 || reply.status == 403
                           ? "Invalid API key"
                           : "status " + std::to_string(reply.status);
    const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    if (auto seconds = retryAfterSeconds(reply.header("retry-after"), nowMs)) {
      kind += " retry-after: " + std::to_string(*seconds) + "s";
    }
    failure(kind, reply.body);
  }

  // Ends a turn the provider refused: its text on stderr, the kind in the result line, and the
  // conversation left as it was. The text is masked before it is cut, so no piece of a key
  // survives the cut.
  void failure(const std::string& kind, const std::string& detail) {
    const std::string text = js::cutUtf16(mask(js::toWellFormed(detail)), kHttpBodyCut);
    stderrText(provider_ + " " + kind + ": " + text + "\n");
    line({{"type", "result"},
          {"subtype", "error"},
          {"is_error", true},
          {"result", provider_ + " " + kind},
          {"session_id", sessionForResult()},
          {"usage", usageLine(totals_, true)}});
    emit(event::exit(1));
  }

  std::string sessionForResult() const { return session_; }

  void assistantLine(const ParsedReply& parsed, int step) {
    Json content = Json::array();
    if (!parsed.thinking.empty()) {
      content.push_back({{"type", "thinking"}, {"thinking", parsed.thinking}});
    }
    if (!parsed.text.empty()) content.push_back({{"type", "text"}, {"text", parsed.text}});
    for (const ReplyCall& call : parsed.calls) {
      content.push_back(
          {{"type", "tool_use"},
           {"id", call.id},
           {"name", officeTools_.count(call.name) ? kOfficePrefix + call.name : call.name},
           {"input", safeJson(call.argumentsText)}});
    }
    const std::string id =
        parsed.id ? *parsed.id : "api-" + std::to_string(step) + "-" + crypto::randomUuid();
    line({{"type", "assistant"},
          {"message",
           {{"id", id}, {"content", content}, {"usage", usageLine(parsed.usage, false)}}}});
  }

  std::string execute(const ReplyCall& call) {
    const Json args = safeJson(call.argumentsText);
    try {
      if (officeTools_.count(call.name)) return office_->call(call.name, args);
      auto local = localTools_.find(call.name);
      if (local == localTools_.end()) return "bilinmeyen araç: " + call.name;
      rules::CliHookInput check;
      check.phase = "pre";
      check.toolName = call.name;
      check.rawInput = args;
      check.hooks = hooks();
      check.cwd = cwd_;
      const rules::CliHookResult pre = rules::evaluateCliHook(check);
      if (!pre.allow) {
        if (!pre.warnings.empty())
          stderrText("[hookify:uyarı] " + join(pre.warnings, " | ") + "\n");
        return "ENGELLENDİ (Dazavar): " + join(pre.reasons, " | ");
      }
      LocalToolContext ctx;
      ctx.cwd = cwd_;
      ctx.platform = options_.platform;
      ctx.abort = control_.abort;
      ctx.hardFloorNow = options_.hardFloorNow;
      ctx.commandTimeout = options_.commandTimeout;
      ctx.env = options_.commandEnv;
      std::string result = local->second->run(args, ctx);
      check.phase = "post";
      const rules::CliHookResult post = rules::evaluateCliHook(check);
      std::vector<std::string> warnings = pre.warnings;
      warnings.insert(warnings.end(), post.warnings.begin(), post.warnings.end());
      if (!warnings.empty()) {
        stderrText("[hookify:uyarı] " + join(warnings, " | ") + "\n");
        result += "\n\n[hookify-uyarı]\n";
        for (std::size_t i = 0; i < warnings.size(); ++i) {
          result += (i ? "\n- " : "- ") + warnings[i];
        }
      }
      return result;
    } catch (const std::exception& e) {
      return std::string("HATA: ") + e.what();
    }
  }

  std::optional<rules::NodeRunHooks> hooks() const {
    if (!body_.hooks.is_object()) return std::nullopt;
    return rules::nodeRunHooksFromJson(body_.hooks);
  }

  const office::RunBody& body_;
  const ApiEmit& emit_;
  const ApiTurnControl& control_;
  const ApiTurnOptions& options_;
  std::string provider_;
  std::string session_;
  std::string cwd_;
  std::optional<OfficeMcp> office_;
  std::set<std::string> officeTools_;
  std::map<std::string, const LocalTool*> localTools_;
  ReplyUsage totals_;
  std::vector<std::string> secrets_;  // the key's secret fields and the office token
};

}  // namespace

void runApiTurnBlocking(const office::RunBody& body, const ApiEmit& emit,
                        const ApiTurnControl& control, const ApiTurnOptions& options) {
  Turn(body, emit, control, options).run();
}

namespace {

// The turn's thread waits here before its next event while the office socket is behind.
struct OutputHold {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;

  void set(bool value) {
    {
      std::lock_guard lock(mutex);
      held = value;
    }
    changed.notify_all();
  }
  void waitForRoom(const CancelSignal& abort) {
    std::unique_lock lock(mutex);
    while (held && !abort.cancelled()) changed.wait_for(lock, std::chrono::milliseconds(100));
  }
};

struct TurnTimers : std::enable_shared_from_this<TurnTimers> {
  std::shared_ptr<Scheduler> scheduler;
  ApiEmit emit;
  std::chrono::milliseconds period{};
  Scheduler::Cancel heartbeat;
  Scheduler::Cancel deadline;
  CancelSignal::Subscription cancelled;
  std::unique_ptr<office::OutputThrottle> throttle;
  bool ended = false;

  void stop() {
    ended = true;
    if (heartbeat) std::exchange(heartbeat, nullptr)();
    if (deadline) std::exchange(deadline, nullptr)();
    cancelled.reset();
    if (throttle) throttle->release();
  }

  void beat() {
    heartbeat = scheduler->after(period, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self || self->ended) return;
      self->emit(event::heartbeat());
      self->beat();
    });
  }
};

}  // namespace

void startApiTurn(boost::asio::io_context& io, OwnedThreads& threads,
                  std::shared_ptr<Scheduler> scheduler, const office::RunBody& body, ApiEmit emit,
                  CancelSignal signal, ApiTurnOptions options, std::function<void()> done) {
  auto timers = std::make_shared<TurnTimers>();
  timers->scheduler = std::move(scheduler);
  timers->emit = emit;
  timers->period = options.heartbeat;
  auto control = std::make_shared<ApiTurnControl>();
  control->signal = signal;
  const auto limit = std::chrono::seconds(std::max<std::int64_t>(body.timeoutSec, 0));
  control->deadline = std::chrono::steady_clock::now() + limit;
  timers->beat();
  timers->deadline = timers->scheduler->after(limit, [control] {
    control->deadlineFired->store(true);
    control->abort.cancel("süre doldu");
  });
  timers->cancelled =
      signal.onCancel([abort = control->abort] { abort.cancel("tur iptal edildi"); });
  auto hold = std::make_shared<OutputHold>();
  timers->throttle = std::make_unique<office::OutputThrottle>(
      options.backlog, timers->scheduler, [hold](bool paused) { hold->set(paused); });

  auto guard = boost::asio::make_work_guard(io);
  threads.start([&io, guard = std::move(guard), body, emit, control, options = std::move(options),
                 timers, hold, done = std::move(done)]() mutable {
    auto post = [&io, emit, timers, hold, abort = control->abort](const Json& ev) {
      hold->waitForRoom(abort);
      boost::asio::post(io, [emit, ev, timers] {
        // No heartbeat may follow the turn's last event.
        const std::string type = ev.value("type", "");
        if (type == "exit" || type == "error") timers->stop();
        emit(ev);
        if (timers->throttle) timers->throttle->check();
      });
    };
    runApiTurnBlocking(body, post, *control, options);
    boost::asio::post(io, [timers, done = std::move(done)] {
      timers->stop();
      done();
    });
    guard.reset();
  });
}

std::optional<Json> pickKey(const Json& keys, std::string_view provider) {
  if (!keys.is_array()) return std::nullopt;
  auto statusOf = [](const Json& key) -> std::optional<std::string> {
    auto check = key.find("check");
    if (check == key.end() || !check->is_object()) return std::nullopt;
    return json::getString(*check, "status");
  };
  // A key without the field the requests need (an admin-only key) passes its check but cannot
  // serve a turn: keys that carry it come first, whatever their check says.
  std::vector<const Json*> carrying;
  std::vector<const Json*> lacking;
  for (const Json& key : keys) {
    if (key.is_object() && json::getString(key, "provider") == std::string(provider)) {
      (carries(key, fieldNeeded(provider)) ? carrying : lacking).push_back(&key);
    }
  }
  for (const auto* group : {&carrying, &lacking}) {
    for (const Json* key : *group) {
      if (statusOf(*key) == std::string("ok")) return *key;
    }
    for (const Json* key : *group) {
      if (statusOf(*key) != std::string("invalid")) return *key;
    }
  }
  return std::nullopt;
}

std::size_t removeCutSessionWrites(const std::string& workRoot) {
  return files::removeCutWrites(fs::path(workRoot) / kSessionDir,
                                [](std::string_view target) { return target.ends_with(".json"); });
}

fs::path sessionFile(const std::string& workRoot, std::string_view id) {
  std::string name;
  for (char c : id) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      name += c;
    }
  }
  return fs::path(workRoot) / kSessionDir / (name + ".json");
}

Json loadSession(const std::string& workRoot, std::string_view id) {
  if (id.empty()) return Json::array();
  const fs::path file = sessionFile(workRoot, id);
  struct stat st {};
  const fs::path dir = file.parent_path();
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Json::array();
  // Neither the file nor its folder is followed through a link: the conversation goes to the
  // provider, and a planted link would send it another file's content.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Json::array();
  std::string text;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<std::size_t>(st.st_size) <= kSessionReadMax;
  char buffer[65536];
  while (ok) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kSessionReadMax) ok = false;
  }
  ::close(fd);
  if (!ok) return Json::array();
  auto doc = json::parse(text);
  if (!doc) return Json::array();
  if (!doc->is_array())
    throw std::runtime_error("konuşma dosyası bir liste değil: " + file.string());
  // A conversation cut by the retention limit may begin with an assistant reply or a tool result;
  // it is sent from its first user message, since the Messages API refuses any other start.
  Json out = Json::array();
  for (const Json& message : *doc) {
    if (!message.is_object()) continue;
    auto role = json::getString(message, "role");
    if (!role || (*role != "user" && *role != "assistant" && *role != "tool")) continue;
    if (out.empty() && *role != "user") continue;
    out.push_back(message);
  }
  return out;
}

void saveSession(const std::string& workRoot, std::string_view id, const Json& messages) {
  Json kept = Json::array();
  const std::size_t n = messages.size();
  for (std::size_t i = n > kSessionKeep ? n - kSessionKeep : 0; i < n; ++i) {
    Json message = messages[i];
    if (json::getString(message, "role") == std::string("tool")) {
      auto content = json::getString(message, "content");
      if (content && js::utf16Length(*content) > kSessionToolCut) {
        message["content"] = js::cutUtf16(*content, kSessionToolCut) + "…";
      }
    }
    if (kept.empty() && json::getString(message, "role") == std::string("tool")) continue;
    kept.push_back(std::move(message));
  }
  const fs::path file = sessionFile(workRoot, id);
  files::ensurePrivateDir(file.parent_path());
  files::removeStaleTemporaries(file);
  files::AtomicWriteOptions options;
  options.mode = 0600;
  files::atomicWriteFile(file, json::dump(kept), options);
}

}  // namespace vm::api

namespace vm::api {

office::ApiTurnFn makeApiTurnHandler(boost::asio::io_context& io,
                                     std::shared_ptr<OwnedThreads> threads,
                                     std::filesystem::path keysFile,
                                     std::shared_ptr<Scheduler> scheduler) {
  if (!scheduler) scheduler = makeAsioScheduler(io);
  if (!threads) threads = std::make_shared<OwnedThreads>();  // joined with the handler
  auto store = std::make_shared<KeyStore>(std::move(keysFile));
  const ProviderHosts hosts = keyEngineOptionsFromEnvironment().checks.hosts;
  return [&io, threads, scheduler, store, hosts](
             const office::RunBody& body, office::EmitFn emit, CancelSignal cancel,
             const office::TurnOptions& turn, std::function<void()> done) {
    ApiTurnOptions options;
    options.workRoot = turn.workRoot;
    options.level = turn.level;
    options.readKeys = [store] { return store->read(); };
    options.hosts = hosts;
    options.hardFloorNow = turn.hardFloorNow;
    options.backlog = turn.backlog;
    startApiTurn(io, *threads, scheduler, body, std::move(emit), std::move(cancel),
                 std::move(options), std::move(done));
  };
}

}  // namespace vm::api
