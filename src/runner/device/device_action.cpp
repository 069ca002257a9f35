#include "runner/device/device_action.h"

#include <utility>
#include <vector>

namespace vm::device {
namespace {

using schema::Schema;

Schema text(double minLen, double maxLen) { return schema::string().min(minLen).max(maxLen); }

Schema pathField() { return text(1, 1024); }

std::optional<std::string> httpOrHttps(const Json& value) {
  const std::string url = value.get<std::string>();
  const auto colon = url.find(':');
  std::string scheme = url.substr(0, colon == std::string::npos ? 0 : colon);
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (scheme == "http" || scheme == "https") return std::nullopt;
  return "yalnız http veya https adresi";
}

Schema browserActParams() {
  return schema::object({
      {"type", schema::enumOf({"navigate", "back", "forward", "reload", "click", "type", "scroll",
                               "select", "key", "wait", "new_tab", "switch_tab", "close_tab"})},
      {"url", schema::string().max(2048).optional()},
      {"index", schema::integer().min(0).optional()},
      {"text", schema::string().max(4000).optional()},
      {"submit", schema::boolean().optional()},
      {"direction", schema::enumOf({"up", "down"}).optional()},
      {"key", schema::string().max(40).optional()},
      {"ms", schema::integer().min(1).max(10000).optional()},
      {"tabId", schema::integer().optional()},
  });
}

Schema desktopActParams() {
  return schema::object({
      {"type", schema::enumOf({"move", "click", "double_click", "right_click", "type", "key",
                               "scroll", "cursor_show", "cursor_hide"})},
      {"x", schema::integer().min(0).max(16384).optional()},
      {"y", schema::integer().min(0).max(16384).optional()},
      {"text", schema::string().max(2000).optional()},
      {"key", schema::string().max(40).optional()},
      {"deltaY", schema::integer().min(-2000).max(2000).optional()},
      {"label", schema::string().max(80).optional()},
      {"agentId", schema::string().max(64).optional()},
  });
}

std::vector<std::pair<std::string, Schema>> paramsByAction() {
  const Schema none = schema::object({});
  return {
      {"read_file",
       schema::object({
           {"path", pathField()},
           {"maxBytes", schema::integer().min(1).max(DEVICE_READ_MAX_BYTES).optional()},
       })},
      {"list_dir", schema::object({{"path", pathField()}})},
      {"screenshot", none},
      {"browser_read", none},
      {"write_file", schema::object({
                         {"path", pathField()},
                         {"content", schema::string().max(DEVICE_READ_MAX_BYTES)},
                         {"overwrite", schema::boolean().optional()},
                     })},
      {"run_command",
       schema::object({
           {"command", text(1, 4000)},
           {"cwd", pathField().optional()},
           {"timeoutSec", schema::integer().min(1).max(DEVICE_COMMAND_MAX_SEC).optional()},
       })},
      {"open_url", schema::object({{"url", schema::string().url().refine(httpOrHttps)}})},
      {"browser_act", browserActParams()},
      {"desktop_act", desktopActParams()},
  };
}

Schema buildSchema() {
  std::vector<std::pair<std::string, Schema>> options;
  for (auto& [name, params] : paramsByAction()) {
    options.emplace_back(name, schema::object({
                                   {"action", schema::literal(name)},
                                   {"params", params.withDefault(Json::object())},
                               }));
  }
  return schema::discriminated("action", std::move(options));
}

}  // namespace

bool isReadAction(std::string_view action) {
  return action == "read_file" || action == "list_dir" || action == "screenshot" ||
         action == "browser_read";
}

const schema::Schema& deviceActionSchema() {
  static const Schema schema = buildSchema();
  return schema;
}

DeviceActionParse parseDeviceAction(const Json& action, const Json& params) {
  Json input = Json::object();
  input["action"] = action;
  // Paths, contents and commands go to the system as UTF-8, where a lone surrogate the office
  // escaped has no spelling: it becomes U+FFFD there, as it would from JavaScript.
  if (!params.is_null()) input["params"] = json::withoutLoneSurrogates(params);
  schema::Result result = deviceActionSchema().parse(input);
  if (!result.ok) return {std::nullopt, std::move(result.problem)};
  DeviceAction parsed;
  parsed.action = result.value.at("action").get<std::string>();
  auto checked = result.value.find("params");
  parsed.params = checked == result.value.end() ? Json::object() : std::move(*checked);
  return {std::move(parsed), {}};
}

}  // namespace vm::device
