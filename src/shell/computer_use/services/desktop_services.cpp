#include "shell/computer_use/services/desktop_services.h"

#include <mutex>
#include <optional>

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

struct Held {
  std::shared_ptr<Platform> platform;
  std::shared_ptr<DesktopBackend> backend;
};

std::optional<Held> lockHolder(const std::weak_ptr<Holder>& weak) {
  const auto holder = weak.lock();
  if (!holder) return std::nullopt;
  std::lock_guard lock(holder->mutex);
  if (!holder->platform) return std::nullopt;
  return Held{holder->platform, holder->backend};
}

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
  // The platform keeps the command table: the commands reach the holder (and the platform
  // it keeps) without owning it, or the platform would own itself.
  services.registerCommands = [holder](CommandRegistry& registry,
                                       std::shared_ptr<Platform> platform) {
    {
      std::lock_guard lock(holder->mutex);
      if (!holder->platform) holder->platform = platform;
    }
    std::weak_ptr<Holder> weak = holder;
    registry.add(kCmdCursorOverlay, CommandMode::Sync,
                 [weak](const PageInvoke& call, InvokeResponder respond) {
                   const auto held = lockHolder(weak);
                   if (!held) return respond(InvokeResult::reject(std::string(kClosingText)));
                   respond(desktopCursorOverlayCommand(*held->platform, call.args));
                 });
    registry.add(kCmdComputerUseAct, CommandMode::Sync,
                 [weak](const PageInvoke& call, InvokeResponder respond) {
                   const auto held = lockHolder(weak);
                   if (!held) return respond(InvokeResult::reject(std::string(kClosingText)));
                   respond(desktopComputerUseActCommand(Desktop{*held->platform, *held->backend},
                                                        call.args));
                 });
    registry.add(kCmdScreenshot, CommandMode::Async,
                 [weak](const PageInvoke&, InvokeResponder respond) {
                   const auto held = lockHolder(weak);
                   if (!held) return respond(InvokeResult::reject(std::string(kClosingText)));
                   desktopScreenshotCommand(*held->backend, std::move(respond));
                 });
  };
  return services;
}

}  // namespace vm::shell::cu
