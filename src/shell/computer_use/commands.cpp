#include "shell/computer_use/commands.h"

#include "shell/computer_use/capture.h"
#include "shell/computer_use/jobs.h"
#include "shell/computer_use/overlay.h"
#include "shell/json/reader.h"

namespace vm::shell::cu {

namespace {

// The argument `payload` of a call, or the refusal the page gets.
Result<json::Value> payloadArgument(std::string_view command, std::string_view args) {
  using R = Result<json::Value>;
  auto parsed = json::parseValue(args);
  const json::Value* payload = parsed.ok() ? parsed->find("payload") : nullptr;
  if (!payload)
    return R::failure("command " + std::string(command) + " missing required key payload");
  return R::success(*payload);
}

std::string invalidArgs(std::string_view command, const json::Error& error) {
  return "invalid args `payload` for command `" + std::string(command) + "`: " + error.text();
}

}  // namespace

InvokeResult desktopCursorOverlayCommand(Platform& platform, std::string_view args) {
  auto payload = payloadArgument(kCmdCursorOverlay, args);
  if (!payload) return InvokeResult::reject(payload.error);
  auto record = cursorOverlayPayloadFromValue(*payload.value);
  if (!record) return InvokeResult::reject(invalidArgs(kCmdCursorOverlay, record.error()));
  Status shown = showCursorOverlay(platform, *record);
  if (!shown) return InvokeResult::reject(shown.error);
  return InvokeResult::resolve(nullptr);
}

InvokeResult desktopComputerUseActCommand(const Desktop& desktop, std::string_view args) {
  auto payload = payloadArgument(kCmdComputerUseAct, args);
  if (!payload) return InvokeResult::reject(payload.error);
  auto record = desktopActionRequestFromValue(*payload.value);
  if (!record) return InvokeResult::reject(invalidArgs(kCmdComputerUseAct, record.error()));
  auto result = computerUseAct(desktop, std::move(*record));
  if (!result) return InvokeResult::reject(result.error);
  return InvokeResult::resolve(toJson(*result.value));
}

void desktopScreenshotCommand(DesktopBackend& backend, InvokeResponder respond) {
  runBlockingJob<Result<ScreenshotResult>>(
      [&backend] { return captureScreenshot(backend); },
      [respond = std::move(respond)](JobOutcome<Result<ScreenshotResult>> outcome) {
        if (!outcome.value) {
          respond(InvokeResult::reject("Ekran görüntüsü görevi hatası: " + outcome.error));
        } else if (!*outcome.value) {
          respond(InvokeResult::reject(outcome.value->error));
        } else {
          respond(InvokeResult::resolve(toJson(*outcome.value->value)));
        }
      });
}

std::vector<std::pair<std::string, CommandHandler>> computerUseCommands(Desktop desktop) {
  std::vector<std::pair<std::string, CommandHandler>> table;
  table.emplace_back(kCmdCursorOverlay, [desktop](const PageInvoke& call, InvokeResponder respond) {
    respond(desktopCursorOverlayCommand(desktop.platform, call.args));
  });
  table.emplace_back(kCmdComputerUseAct,
                     [desktop](const PageInvoke& call, InvokeResponder respond) {
                       respond(desktopComputerUseActCommand(desktop, call.args));
                     });
  table.emplace_back(kCmdScreenshot, [desktop](const PageInvoke&, InvokeResponder respond) {
    desktopScreenshotCommand(desktop.backend, std::move(respond));
  });
  return table;
}

}  // namespace vm::shell::cu
