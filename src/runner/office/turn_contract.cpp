#include "runner/office/turn_contract.h"

#include "common/text/jstext.h"

namespace vm::office {
namespace {

std::string textOf(const Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> optionalText(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> optionalBool(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::vector<std::string> textList(const Json& body, const char* key) {
  std::vector<std::string> out;
  auto it = body.find(key);
  if (it == body.end() || !it->is_array()) return out;
  for (const auto& item : *it)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

}  // namespace

RunBody readRunBody(const Json& body) {
  RunBody out;
  out.runId = textOf(body, "runId");
  out.agentId = textOf(body, "agentId");
  out.cli = textOf(body, "cli");
  out.kind = textOf(body, "kind");
  out.prompt = textOf(body, "prompt");
  out.model = textOf(body, "model");
  out.conversationId = optionalText(body, "conversationId");
  out.effort = textOf(body, "effort");
  if (auto it = body.find("timeoutSec"); it != body.end() && it->is_number()) {
    const double value = it->get<double>();
    out.timeoutSec = vm::json::asSafeInteger(*it).value_or(value > 0 ? INT64_MAX : 0);
    out.timeoutText = vm::js::numberToString(value);
  }
  out.mcpToken = optionalText(body, "mcpToken");
  out.mcpUrl = optionalText(body, "mcpUrl");
  out.agentProfile = textOf(body, "agentProfile");
  out.specialists = textList(body, "specialists");
  out.builtins = textList(body, "builtins");
  out.listModels = optionalBool(body, "listModels").value_or(false);
  out.web = optionalBool(body, "web");
  out.cliWeb = optionalBool(body, "cliWeb");
  if (auto it = body.find("hooks"); it != body.end()) out.hooks = *it;
  return out;
}

void checkTurnLimits(const RunBody& body) {
  if (body.timeoutSec <= 0 || body.timeoutSec > kMaxTimeoutSec) {
    throw TurnSetupError(
        "Süre 1..2400 saniye aralığında olmalı: " +
        (body.timeoutText.empty() ? std::to_string(body.timeoutSec) : body.timeoutText));
  }
}

}  // namespace vm::office
