#include "runner/office/inbound.h"

#include <utility>

namespace vm::office::inbound {
namespace {

std::optional<std::string> textMember(const Json& message, const char* key) {
  return vm::json::getString(message, key);
}

// Takes a member out of the frame; null when absent.
Json take(Json& message, const char* key) {
  auto it = message.find(key);
  return it == message.end() ? Json() : std::move(*it);
}

}  // namespace

std::optional<Settings> readSettings(Json& message) {
  return Settings{wire::readSettings(message), textMember(message, "t") == "welcome"};
}

std::optional<Cancel> readRunCancel(Json& message) {
  auto id = textMember(message, "id");
  if (!id) return std::nullopt;
  return Cancel{std::move(*id)};
}

std::optional<Cancel> readBotCancel(Json& message) {
  auto id = textMember(message, "runId");
  if (!id) return std::nullopt;
  return Cancel{std::move(*id)};
}

std::optional<Run> readRun(Json& message, const schema::Schema& record) {
  auto id = textMember(message, "id");
  if (!id) return std::nullopt;
  // Read where it lies: a large frame is still freed off the io thread, whole.
  static const Json kAbsent;
  auto body = message.find("body");
  schema::Result checked = record.parse(body == message.end() ? kAbsent : *body);
  if (!checked.ok) return Run{std::move(*id), std::nullopt, std::move(checked.problem)};
  return Run{std::move(*id), readRunBody(checked.value), {}};
}

std::optional<BotRun> readBotRun(Json& message) {
  auto runId = textMember(message, "runId");
  if (!runId) return std::nullopt;
  return BotRun{std::move(*runId), &message};
}

std::optional<Service> readService(Json& message) {
  auto id = textMember(message, "id");
  if (!id) return std::nullopt;
  // In place: the engines' records never see the envelope, and nothing is copied to hide it.
  message.erase("t");
  message.erase("id");
  return Service{std::move(*id), &message};
}

std::optional<Call> readCall(Json& message) {
  auto id = textMember(message, "id");
  if (!id) return std::nullopt;
  Call call{std::move(*id), take(message, "action"), take(message, "params"),
            wire::approvalIdOf(message)};
  if (call.params.is_null()) call.params = Json::object();
  return call;
}

std::optional<Terminal> readTerminal(Json& message) {
  static const schema::Schema record = wire::terminalInbound();
  schema::Result checked = record.parse(message);
  if (!checked.ok) return std::nullopt;
  Json& m = checked.value;
  Terminal out;
  out.t = m["t"].get<std::string>();
  out.id = m["id"].get<std::string>();
  out.cwd = vm::json::getString(m, "cwd");
  out.repo = vm::json::getString(m, "repo");
  if (auto data = m.find("data"); data != m.end())
    out.data = std::move(data->get_ref<std::string&>());
  if (m.contains("cols")) out.cols = m["cols"].get<int>();
  if (m.contains("rows")) out.rows = m["rows"].get<int>();
  return out;
}

}  // namespace vm::office::inbound
