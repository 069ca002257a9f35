#include "shell/computer_use/services/desktop_services.h"

#include <mutex>

#include "shell/computer_use/bridge_server.h"
#include "shell/computer_use/commands.h"
#include "shell/computer_use/overlay.h"

namespace vm::shell::cu {

namespace {

// What the services keep alive: the platform and backend the actions reach, and the bridge.
struct Holder {
  std::mutex mutex;
  std::shared_ptr<DesktopBackend> backend;
  std::shared_ptr<Platform> platform;
  std::unique_ptr<DesktopBridge> bridge;
};

}  // namespace

DesktopServices desktopServices(std::shared_ptr<DesktopBackend> backend) {
  auto holder = std::make_shared<Holder>();
  holder->backend = std::move(backend);
  DesktopServices services;
  services.startBridge = [holder](std::shared_ptr<Platform> platform) -> Result<DesktopBridgeInfo> {
    std::lock_guard lock(holder->mutex);
    holder->platform = platform;
    auto started = DesktopBridge::start(Desktop{*platform, *holder->backend});
    if (!started) return Result<DesktopBridgeInfo>::failure(started.error);
    holder->bridge = std::move(*started.value);
    return Result<DesktopBridgeInfo>::success({holder->bridge->url(), holder->bridge->token()});
  };
  services.hideCursorOverlay = [](Platform& platform) { hideCursorOverlay(platform); };
  services.registerCommands = [holder](CommandRegistry& registry, std::shared_ptr<Platform> platform) {
    {
      std::lock_guard lock(holder->mutex);
      if (!holder->platform) holder->platform = platform;
    }
    Platform& p = *platform;
    DesktopBackend& b = *holder->backend;
    registry.add(kCmdCursorOverlay, CommandMode::Sync, [holder, &p](const PageInvoke& call, InvokeResponder respond) {
      respond(desktopCursorOverlayCommand(p, call.args));
    });
    registry.add(kCmdComputerUseAct, CommandMode::Sync, [holder, &p, &b](const PageInvoke& call, InvokeResponder respond) {
      respond(desktopComputerUseActCommand(Desktop{p, b}, call.args));
    });
    registry.add(kCmdScreenshot, CommandMode::Async, [holder, &b](const PageInvoke&, InvokeResponder respond) {
      desktopScreenshotCommand(b, std::move(respond));
    });
  };
  return services;
}

}  // namespace vm::shell::cu
