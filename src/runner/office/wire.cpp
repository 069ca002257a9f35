#include "runner/office/wire.h"

#include "common/text/json_text.h"
#include "common/text/url.h"

namespace vm::office {

std::string_view levelName(DeviceLevel level) { return vm::safety::deviceLevelName(level); }

DeviceLevel levelFromWire(const Json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text == "approve") return DeviceLevel::Approve;
    if (text == "auto") return DeviceLevel::Auto;
  }
  return DeviceLevel::Read;
}

namespace wire {
namespace s = vm::schema;

std::optional<Json> readFrame(std::string_view bytes) {
  auto parsed = vm::json::parse(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

std::optional<std::string> deviceSocketUrl(std::string_view panelUrl) {
  auto parts = vm::url::parse(panelUrl);
  if (!parts) return std::nullopt;
  const char* scheme = parts->scheme == "http" ? "ws" : "wss";
  return std::string(scheme) + "://" + parts->hostPort() + "/api/devices/ws";
}

bool isHeaderSafe(std::string_view value) {
  for (unsigned char c : value) {
    // RFC 7230 field-value: visible characters, blanks, tabs and obs-text; no CR, LF or NUL.
    if (c == '\t') continue;
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

LinkSettings readSettings(const Json& message) {
  LinkSettings out;
  auto level = message.find("level");
  out.level = level == message.end() ? DeviceLevel::Read : levelFromWire(*level);
  auto floor = message.find("hardFloor");
  out.hardFloor = !(floor != message.end() && floor->is_boolean() && !floor->get<bool>());
  if (auto id = vm::json::getString(message, "deviceId")) out.deviceId = *id;
  return out;
}

std::optional<std::string> approvalIdOf(const Json& message) {
  auto id = vm::json::getString(message, "approvalId");
  if (!id || id->empty()) return std::nullopt;
  return id;
}

schema::Schema nodeRunBody(const schema::Schema& hooks) {
  return s::object({
      {"runId", s::string().regex("^[A-Za-z0-9_-]{1,64}$")},
      {"agentId", s::string().regex("^[a-z][a-z0-9_]{1,31}$")},
      {"cli", s::enumOf({"claude", "codex", "api", "pi"}).optional()},
      {"kind", s::enumOf({"decision", "work"}).optional()},
      {"prompt", s::string().min(1)},
      {"model", s::string().min(1)},
      {"conversationId", s::string().nullable().withDefault(nullptr)},
      {"effort", s::enumOf({"low", "medium", "high"}).optional()},
      {"timeoutSec", s::integer().gt(0)},
      {"mcpToken", s::string().min(1).optional()},
      {"mcpUrl", s::string().url().optional()},
      {"agentProfile", s::enumOf({"karar", "is", "is_uzman"}).optional()},
      {"specialists", s::array(s::string().max(200)).max(500).optional()},
      {"codeMemory", s::boolean().optional()},
      {"listModels", s::boolean().optional()},
      {"web", s::boolean().optional()},
      {"browser", s::boolean().optional()},
      {"builtins", s::array(s::enumOf({"web", "image", "browser"})).max(3).optional()},
      {"cliWeb", s::boolean().optional()},
      {"hooks", hooks.optional()},
  });
}

// The terminal messages' length limits count code points, as the office counts them: a text of
// emoji within the limit must not be dropped for its UTF-16 length.
schema::Schema terminalInbound() {
  auto id = s::string().regex("^[A-Za-z0-9_-]{1,64}$");
  auto cols = s::integer().min(2).max(1000);
  auto rows = s::integer().min(1).max(500);
  auto repo = s::string().maxCodePoints(200).regex("^[A-Za-z0-9_.-]+\\/[A-Za-z0-9_.-]+$");
  return s::discriminated(
      "t",
      {
          {"term_open",
           s::object({{"t", s::literal("term_open")},
                      {"id", id},
                      {"cwd", s::string().minCodePoints(1).maxCodePoints(1024).optional()},
                      {"cols", cols},
                      {"rows", rows}})},
          {"term_in", s::object({{"t", s::literal("term_in")},
                                 {"id", id},
                                 {"data", s::string().maxCodePoints(262144)}})},
          {"term_resize",
           s::object(
               {{"t", s::literal("term_resize")}, {"id", id}, {"cols", cols}, {"rows", rows}})},
          {"term_close", s::object({{"t", s::literal("term_close")}, {"id", id}})},
          {"term_dirs",
           s::object({{"t", s::literal("term_dirs")}, {"id", id}, {"repo", repo.optional()}})},
      });
}

namespace event {
Json stdoutText(std::string_view text) { return Json{{"type", "stdout"}, {"text", text}}; }
Json stderrText(std::string_view text) { return Json{{"type", "stderr"}, {"text", text}}; }
Json heartbeat() { return Json{{"type", "heartbeat"}}; }
Json exit(long long exitCode) { return Json{{"type", "exit"}, {"exitCode", exitCode}}; }
Json error(std::string_view message) { return Json{{"type", "error"}, {"message", message}}; }
Json specialists(Json items) { return Json{{"type", "specialists"}, {"items", std::move(items)}}; }
}  // namespace event

Json toJson(const DetectedCli& cli) {
  Json out{{"name", cli.name}, {"version", cli.version}, {"signedIn", cli.signedIn}};
  if (cli.models) out["models"] = *cli.models;
  return out;
}

Json toJson(const TerminalCaps& caps) { return Json{{"allowed", caps.allowed}, {"pty", caps.pty}}; }

Json hello(const HelloIdentity& identity, const std::optional<HelloRunner>& runner, bool verify,
           const std::optional<HelloBots>& bots, const std::optional<TerminalCaps>& terminal) {
  Json out{{"t", "hello"},
           {"name", identity.name},
           {"platform", identity.platform},
           {"arch", identity.arch},
           {"version", identity.version}};
  if (runner) {
    Json clis = Json::array();
    for (const auto& cli : runner->clis) clis.push_back(toJson(cli));
    out["runner"] = Json{{"clis", std::move(clis)}, {"workRoot", runner->workRoot}};
  }
  out["verify"] = verify;
  if (bots) {
    out["bots"] = Json{{"chromium", bots->chromium}, {"max", bots->max}};
    if (bots->unavailable) out["bots"]["unavailable"] = *bots->unavailable;
  }
  if (terminal) out["terminal"] = toJson(*terminal);
  return out;
}

Json pong() { return Json{{"t", "pong"}}; }

Json resultOk(std::string_view id, Json data) {
  Json out{{"t", "result"}, {"id", id}, {"ok", true}};
  // A result without a value has no `data` at all; null is a value and stays.
  if (!json::isUndefined(data)) out["data"] = std::move(data);
  return out;
}

std::string resultOkText(std::string_view id, const Json& data) {
  std::string out = R"({"t":"result","id":)";
  vm::json::appendQuoted(out, id);
  out += R"(,"ok":true)";
  if (!json::isUndefined(data)) {
    out += R"(,"data":)";
    out += vm::json::dump(data);
  }
  out.push_back('}');
  return out;
}

Json resultError(std::string_view id, std::string_view error) {
  return Json{{"t", "result"}, {"id", id}, {"ok", false}, {"error", error}};
}

Json runEvent(std::string_view id, Json event) {
  return Json{{"t", "run_event"}, {"id", id}, {"event", std::move(event)}};
}

Json botEvent(std::string_view runId, const Json& event) {
  Json out{{"t", "bot_event"}, {"runId", runId}};
  if (event.is_object()) {
    for (auto it = event.begin(); it != event.end(); ++it) {
      if (it.key() != "t" && it.key() != "runId") out[it.key()] = it.value();
    }
  }
  return out;
}

Json cliQuota(Json items) { return Json{{"t", "cli_quota"}, {"items", std::move(items)}}; }
Json apiKeys(Json items) { return Json{{"t", "api_keys"}, {"items", std::move(items)}}; }

Json termExit(std::string_view id, std::optional<long long> code,
              const std::optional<std::string>& reason) {
  Json out{{"t", "term_exit"}, {"id", id}, {"code", code ? Json(*code) : Json(nullptr)}};
  if (reason) out["reason"] = *reason;
  return out;
}

}  // namespace wire
}  // namespace vm::office
