#pragma once
// The office wire protocol as the node speaks it: reading frames, the records the link checks
// itself, and the builders of the node's messages (fields in the protocol's order).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text/json.h"
#include "runner/base/schema.h"
#include "runner/office/wire_types.h"

namespace vm::office::wire {

// One frame's payload (text, or binary read as UTF-8) as a JSON object; nullopt for anything
// that is not JSON or not an object.
std::optional<Json> readFrame(std::string_view bytes);

// ws(s)://<panel host>/api/devices/ws; nullopt when the panel address is unusable.
std::optional<std::string> deviceSocketUrl(std::string_view panelUrl);
// Whether a token can stand in an HTTP header value.
bool isHeaderSafe(std::string_view value);

// `welcome` / `config` read field by field.
struct LinkSettings {
  DeviceLevel level = DeviceLevel::Read;
  bool hardFloor = true;
  std::string deviceId;  // welcome only
};
LinkSettings readSettings(const Json& message);

// `approvalId` counts only as a non-empty text.
std::optional<std::string> approvalIdOf(const Json& message);

// The turn request; `hooks` is checked with the turn runner's own record.
schema::Schema nodeRunBody(const schema::Schema& hooks);
// The office's terminal messages chosen by `t`.
schema::Schema terminalInbound();

// NodeRunEvent builders.
namespace event {
Json stdoutText(std::string_view text);
Json stderrText(std::string_view text);
Json heartbeat();
Json exit(long long exitCode);
Json error(std::string_view message);
Json specialists(Json items);
}  // namespace event

Json toJson(const DetectedCli& cli);
Json toJson(const TerminalCaps& caps);

struct HelloRunner {
  std::vector<DetectedCli> clis;
  std::string workRoot;
};
struct HelloBots {
  bool chromium = false;
  int max = 2;
  std::optional<std::string> unavailable;  // why bots cannot run here at all (no sandbox)
};
// Parts the node does not offer stay out (the office reads them as absent services).
Json hello(const HelloIdentity& identity, const std::optional<HelloRunner>& runner, bool verify,
           const std::optional<HelloBots>& bots, const std::optional<TerminalCaps>& terminal);
Json pong();
// `data` json::undefined() leaves the member out.
Json resultOk(std::string_view id, Json data);
Json resultError(std::string_view id, std::string_view error);
// The frame text of resultOk(id, data), written without building the envelope first.
std::string resultOkText(std::string_view id, const Json& data);
Json runEvent(std::string_view id, Json event);
// bot_event: runId followed by the event's fields.
Json botEvent(std::string_view runId, const Json& event);
Json cliQuota(Json items);
Json apiKeys(Json items);
Json termExit(std::string_view id, std::optional<long long> code,
              const std::optional<std::string>& reason);

}  // namespace vm::office::wire
