#include "runner/device/action_table.h"

#include <array>
#include <exception>
#include <string>
#include <utility>

#include "runner/base/exec_error.h"
#include "runner/device/actions_impl.h"
#include "runner/device/local_gate.h"
#include "runner/safety/commands.h"
#include "runner/safety/protected_paths.h"
#include "runner/safety/targets.h"

namespace vm::device {
namespace {

using safety::ActionKind;
using safety::Classification;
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

Schema noParams() { return schema::object({}); }

Schema readFileParams() {
  return schema::object({
      {"path", pathField()},
      {"maxBytes", schema::integer().min(1).max(DEVICE_READ_MAX_BYTES).optional()},
  });
}

Schema listDirParams() { return schema::object({{"path", pathField()}}); }

Schema writeFileParams() {
  return schema::object({
      {"path", pathField()},
      {"content", schema::string().max(DEVICE_READ_MAX_BYTES)},
      {"overwrite", schema::boolean().optional()},
  });
}

Schema runCommandParams() {
  return schema::object({
      {"command", text(1, 4000)},
      {"cwd", pathField().optional()},
      {"timeoutSec", schema::integer().min(1).max(DEVICE_COMMAND_MAX_SEC).optional()},
  });
}

Schema openUrlParams() {
  return schema::object({{"url", schema::string().url().refine(httpOrHttps)}});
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

Classification classifyWrite(const Json& params, std::string_view home) {
  const std::string path = params.value("path", std::string());
  if (auto reason = safety::protectedConfigReasonAnySpelling(path, home)) {
    return safety::permanentFloor(*reason);
  }
  return {ActionKind::Write, {}, false};
}

Classification classifyRun(const Json& params, std::string_view) {
  const std::string command = params.value("command", std::string());
  if (auto reason = safety::commandProtectedReason(command)) return safety::permanentFloor(*reason);
  return safety::classifyCommand(command);
}

Classification classifyDesktop(const Json& params, std::string_view) {
  if (params.value("type", std::string()) == "key") {
    const auto key = json::getString(params, "key");
    if (key && safety::isSystemShortcut(*key)) return {ActionKind::Floor, "sistem kısayolu", false};
  }
  return {ActionKind::Write, {}, false};
}

void fail(const ResultCallback& done, const std::string& message) {
  done(Json(), std::make_exception_ptr(ExecError(message)));
}

void runCommand(boost::asio::io_context& io, const DeviceAction& action, const ExecContext& context,
                ResultCallback done) {
  detail::runCommandAction(io, action.params, context, std::move(done));
}

void openUrl(boost::asio::io_context&, const DeviceAction& action, const ExecContext& context,
             ResultCallback done) {
  if (!context.native.openUrl) return fail(done, "adres açma bu düğümde yok");
  const std::string url = action.params.value("url", std::string());
  context.native.openUrl(url, [url, done](Json, std::exception_ptr error) {
    Json out = Json::object();
    out["opened"] = url;
    done(error ? Json() : std::move(out), error);
  });
}

void screenshot(boost::asio::io_context&, const DeviceAction&, const ExecContext& context,
                ResultCallback done) {
  if (!context.native.screenshot) return fail(done, "ekran görüntüsü bu düğümde yok");
  context.native.screenshot(std::move(done));
}

// A native executor that takes the action's parameters, or the text of its absence.
void withParams(const std::function<void(const Json&, ResultCallback)>& native, const char* missing,
                const Json& params, ResultCallback done) {
  if (!native) return fail(done, missing);
  native(params, std::move(done));
}

void desktopAct(boost::asio::io_context&, const DeviceAction& action, const ExecContext& context,
                ResultCallback done) {
  withParams(context.native.desktopAct, "masaüstü kontrol sürücüsü bu düğümde yok", action.params,
             std::move(done));
}

void browserRead(boost::asio::io_context&, const DeviceAction&, const ExecContext& context,
                 ResultCallback done) {
  if (!context.native.browserRead) return fail(done, "tarayıcı eklentisi düğüme bağlı değil");
  context.native.browserRead(std::move(done));
}

void browserAct(boost::asio::io_context&, const DeviceAction& action, const ExecContext& context,
                ResultCallback done) {
  withParams(context.native.browserAct, "tarayıcı eklentisi düğüme bağlı değil", action.params,
             std::move(done));
}

using enum LevelClass;

const std::array<ActionRow, 9> kRows{{
    {"read_file", readFileParams, Read, nullptr, Runs::File, detail::readFileExecutor},
    {"list_dir", listDirParams, Read, nullptr, Runs::File, detail::listDirExecutor},
    {"screenshot", noParams, Read, nullptr, Runs::Native, screenshot},
    {"browser_read", noParams, Read, nullptr, Runs::Native, browserRead},
    {"write_file", writeFileParams, Write, classifyWrite, Runs::File, detail::writeFileExecutor},
    {"run_command", runCommandParams, Write, classifyRun, Runs::Command, runCommand},
    {"open_url", openUrlParams, Write, nullptr, Runs::Native, openUrl},
    {"browser_act", browserActParams, Write, nullptr, Runs::Native, browserAct, guardBrowserAct},
    {"desktop_act", desktopActParams, Write, classifyDesktop, Runs::Native, desktopAct},
}};

}  // namespace

std::span<const ActionRow> actionTable() { return kRows; }

const ActionRow* findAction(std::string_view name) {
  for (const ActionRow& row : kRows) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

const ActionRow* rowOf(const DeviceAction& action) {
  return action.row ? action.row : findAction(action.action);
}

}  // namespace vm::device
