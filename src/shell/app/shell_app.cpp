#include "shell/app/shell_app.h"

#include "common/text/url.h"
#include "shell/app/commands.h"
#include "shell/app/tray.h"
#include "shell/context/config.h"
#include "shell/context/csp.h"
#include "shell/context/embedded.h"

namespace vm::shell {

std::filesystem::path settingsDir(Platform& platform) {
  const auto base = platform.roamingAppDataDir();
  if (!base) return ".";
  return *base / std::string(context::kIdentifier);
}

ShellApp::ShellApp(std::shared_ptr<Platform> platform, DesktopServices desktop,
                   std::shared_ptr<Scheduler> scheduler)
    : platform_(std::move(platform)),
      desktop_(std::move(desktop)),
      timers_(scheduler ? nullptr : std::make_unique<TimerThread>()),
      scheduler_(scheduler ? std::move(scheduler) : timers_->scheduler()),
      pool_(std::make_shared<WorkerPool>(4)) {}

int ShellApp::run() {
  servePages();
  return platform_->run(context::mainWindowOptions(platform_->ownOrigin()),
                        [this] { return setup(); });
}

void ShellApp::servePages() {
  context::PageServing serving;
  serving.ownOrigin = platform_->ownOrigin();
  serving.webDomain = std::string(context::kWebDomain);
  for (const auto& script : platform_->injectedScripts()) {
    serving.scriptHashes.push_back(context::scriptHash(script));
  }
  serving.makeNonce = context::randomNonce;
  platform_->setPageServer(
      [serving](const PageRequest& request) { return context::servePage(serving, request); });
}

void ShellApp::registerCommands() {
  auto registry = std::make_shared<CommandRegistry>();
  registerShellCommands(*registry, runtime_);
  if (desktop_.registerCommands) desktop_.registerCommands(*registry, platform_);
  auto permissions =
      std::make_shared<context::PermissionTable>(platform_->ownOrigin(), context::serviceAddress());
  platform_->setCommandHandler(CommandDispatcher(registry, permissions, pool_));
}

Status ShellApp::setup() {
  const auto folder = settingsDir(*platform_);
  auto state = std::make_shared<AppState>();
  state->settingsPath = folder / std::string(kSettingsFile);
  const AppConfig config = loadConfig(*platform_, state->settingsPath);
  state->nodeConfigPath = folder / "dugum.json";
  if (auto resources = platform_->resourceDir()) {
    state->runnerProgram = *resources / "runner" / "velmoran-node";
  }
  if (desktop_.startBridge) {
    auto bridge = desktop_.startBridge(platform_);
    if (bridge) {  // a bridge that did not start only means a runner without desktop actions
      state->bridgeUrl = bridge.value->url;
      state->bridgeToken = bridge.value->token;
    }
  }
  state->settings = config;

  runtime_.platform = platform_;
  runtime_.state = state;
  runtime_.scheduler = scheduler_;
  auto hide = desktop_.hideCursorOverlay;
  runtime_.hideCursorOverlay = [weak = std::weak_ptr<Platform>(platform_), hide] {
    const auto platform = weak.lock();
    if (!platform) return;
    if (hide) {
      hide(*platform);
    } else if (platform->hasWindow(std::string(context::kOverlayWindow))) {
      platform->hideWindow(std::string(context::kOverlayWindow));
    }
  };
  registerCommands();

  if (Status tray = buildTray(runtime_); !tray) return tray;
  platform_->setQuitRequestHandler([weak = WeakRuntime(runtime_)] {
    if (auto rt = weak.lock()) quitShell(*rt);
  });
  if (config.token && config.panel_url) startRunner(runtime_);

  const std::string main(context::kMainWindow);
  if (platform_->hasWindow(main)) {
    platform_->setWindowEventHandler(main, [weak = WeakRuntime(runtime_)](const WindowEvent& e) {
      const auto rt = weak.lock();
      return rt ? onMainWindowEvent(*rt, e) : WindowEventReply{};
    });
    const std::string target = config.token && config.panel_url
                                   ? panelAppUrl(*config.panel_url)
                                   : context::localPageUrl(platform_->ownOrigin(), "pair.html");
    // A panel address that is not a URL leaves the window on the page it shows.
    const bool own = target.rfind(platform_->ownOrigin(), 0) == 0;
    if (own || vm::url::parse(target)) platform_->navigate(main, target);
  }
  return Status::success();
}

}  // namespace vm::shell
