#include "shell/app/commands.h"

#include "common/text/url.h"
#include "shell/app/pairing.h"
#include "shell/context/config.h"

namespace vm::shell {
namespace {

const std::string kMain(context::kMainWindow);

std::string hostNameOr(Platform& platform) {
  auto host = platform.hostName();
  return host && !host->empty() ? *host : "Velmoran-PC";
}

using RuntimeBody = std::function<void(const Runtime&, const PageInvoke&, InvokeResponder)>;

// The platform keeps the command table, so a body reaches the runtime (and through it the
// platform) only for as long as the platform lives.
CommandBody onRuntime(const Runtime& rt, RuntimeBody body) {
  return [weak = WeakRuntime(rt), body = std::move(body)](const PageInvoke& invoke,
                                                          InvokeResponder respond) {
    const auto rt = weak.lock();
    if (!rt) return respond(InvokeResult::reject(std::string(kClosingText)));
    body(*rt, invoke, std::move(respond));
  };
}

// Answers a body that needs no arguments beyond the state.
CommandBody plain(const Runtime& rt, std::function<Json(const Runtime&)> body) {
  return onRuntime(
      rt, [body = std::move(body)](const Runtime& rt, const PageInvoke&, InvokeResponder respond) {
        respond(InvokeResult::resolve(body(rt)));
      });
}

void addPair(CommandRegistry& registry, const Runtime& runtime) {
  registry.add(
      "pair", CommandMode::Async,
      onRuntime(runtime, [](const Runtime& rt, const PageInvoke& invoke, InvokeResponder respond) {
        auto args = parseArgs(invoke);
        if (!args)
          return respond(InvokeResult::reject(invalidArgs("payload", "pair", args.error().text())));
        auto member = argMember(*args, "payload");
        if (!member)
          return respond(
              InvokeResult::reject(invalidArgs("payload", "pair", member.error().text())));
        auto request = readPairRequest(*member);
        if (!request)
          return respond(
              InvokeResult::reject(invalidArgs("payload", "pair", request.error().text())));
        const bool local =
            context::PermissionTable(rt.platform->ownOrigin(), context::serviceAddress())
                .isLocal(invoke.pageUrl);
        respond(pair(rt, *request, invoke.pageUrl, local));
      }));
}

void addArgumentCommands(CommandRegistry& registry, const Runtime& runtime) {
  registry.add(
      "open_login", CommandMode::Sync,
      onRuntime(runtime, [](const Runtime& rt, const PageInvoke& invoke, InvokeResponder respond) {
        auto args = parseArgs(invoke);
        auto link = args ? stringArg(*args, "link") : json::Result<std::string>(args.error());
        if (!link)
          return respond(
              InvokeResult::reject(invalidArgs("link", "open_login", link.error().text())));
        respond(InvokeResult::resolve(openLogin(rt, *link)));
      }));
  registry.add(
      "toggle_terminal", CommandMode::Sync,
      onRuntime(runtime, [](const Runtime& rt, const PageInvoke& invoke, InvokeResponder respond) {
        auto args = parseArgs(invoke);
        auto allowed = args ? boolArg(*args, "allowed") : json::Result<bool>(args.error());
        if (!allowed) {
          return respond(InvokeResult::reject(
              invalidArgs("allowed", "toggle_terminal", allowed.error().text())));
        }
        toggleTerminal(rt, *allowed);
        respond(InvokeResult::resolve(nullptr));
      }));
}

}  // namespace

std::string panelAppUrl(std::string_view panelUrl) {
  while (!panelUrl.empty() && panelUrl.back() == '/') panelUrl.remove_suffix(1);
  return std::string(panelUrl) + "/app";
}

Json info(const Runtime& rt) {
  Json out = Json::object();
  out["hostname"] = hostNameOr(*rt.platform);
  AppState& s = *rt.state;
  std::lock_guard settings(s.settingsMutex);
  out["panelUrl"] = s.settings.panel_url ? Json(*s.settings.panel_url) : Json(nullptr);
  out["isPaired"] = s.settings.token.has_value() && s.settings.panel_url.has_value();
  out["deviceId"] = s.settings.device_id ? Json(*s.settings.device_id) : Json(nullptr);
  std::lock_guard status(s.statusMutex);
  out["status"] = s.statusText;
  return out;
}

Json startLogin(const Runtime& rt) {
  const std::string target = context::serviceAddress() + "/app?masaustu=bagla";
  if (!rt.platform->hasWindow(kMain) || !vm::url::parse(target)) {
    return actionResult(false, "Pencere bulunamadı");
  }
  rt.platform->navigate(kMain, target);
  return actionResult(true);
}

Json openLogin(const Runtime& rt, std::string_view link) {
  AppState& s = *rt.state;
  std::lock_guard lock(s.settingsMutex);
  const auto& panel = s.settings.panel_url;
  if (panel && link.substr(0, panel->size()) == *panel && rt.platform->hasWindow(kMain)) {
    const auto l = vm::url::Url::parse(link);
    const auto p = vm::url::Url::parse(*panel);
    if (l && p && l->scheme() == p->scheme() && l->hostname() == p->hostname() &&
        l->effectivePort() == p->effectivePort()) {
      // The window goes to the address as it was read and checked, not to a spelling another
      // reader might take differently.
      rt.platform->navigate(kMain, l->href());
      return actionResult(true);
    }
  }
  return actionResult(false, "Giriş bağlantısı eşleşen panel adresine ait değil");
}

void showPanel(const Runtime& rt) {
  if (!rt.platform->hasWindow(kMain)) return;
  AppState& s = *rt.state;
  std::lock_guard lock(s.settingsMutex);
  if (s.settings.panel_url) {
    const std::string target = panelAppUrl(*s.settings.panel_url);
    if (vm::url::parse(target)) rt.platform->navigate(kMain, target);
  }
  rt.platform->showWindow(kMain);
  rt.platform->focusWindow(kMain);
}

void showLocalPage(const Runtime& rt, std::string_view file) {
  if (!rt.platform->hasWindow(kMain)) return;
  rt.platform->navigate(kMain, context::localPageUrl(rt.platform->ownOrigin(), file));
  rt.platform->showWindow(kMain);
  rt.platform->focusWindow(kMain);
}

void registerShellCommands(CommandRegistry& registry, const Runtime& rt) {
  registry.add("info", CommandMode::Sync, plain(rt, [](const Runtime& rt) { return info(rt); }));
  addPair(registry, rt);
  registry.add("start_login", CommandMode::Sync,
               plain(rt, [](const Runtime& rt) { return startLogin(rt); }));
  addArgumentCommands(registry, rt);
  registry.add("show_panel", CommandMode::Sync, plain(rt, [](const Runtime& rt) {
                 showPanel(rt);
                 return Json(nullptr);
               }));
  registry.add("show_bots", CommandMode::Sync, plain(rt, [](const Runtime& rt) {
                 showLocalPage(rt, "bots.html");
                 return Json(nullptr);
               }));
  registry.add("show_login", CommandMode::Sync, plain(rt, [](const Runtime& rt) {
                 showLocalPage(rt, "login.html");
                 return Json(nullptr);
               }));
  registry.add("toggle_pause", CommandMode::Sync,
               plain(rt, [](const Runtime& rt) { return Json(togglePause(rt)); }));
  registry.add("check_update", CommandMode::Async,
               onRuntime(rt, [](const Runtime& rt, const PageInvoke&, InvokeResponder respond) {
                 respond(checkUpdate(rt));
               }));
  registry.add("sidecar_status", CommandMode::Sync,
               plain(rt, [](const Runtime& rt) { return sidecarStatus(rt); }));
  // Subscribing is granted by the permission table; the backend keeps the listeners.
  auto nothing = [](const PageInvoke&, InvokeResponder respond) {
    respond(InvokeResult::resolve(nullptr));
  };
  registry.add(kEventListen, CommandMode::Sync, nothing);
  registry.add(kEventUnlisten, CommandMode::Sync, nothing);
}

CommandDispatcher::CommandDispatcher(std::shared_ptr<const CommandRegistry> registry,
                                     std::shared_ptr<const context::PermissionTable> permissions,
                                     std::shared_ptr<WorkerPool> pool)
    : registry_(std::move(registry)),
      permissions_(std::move(permissions)),
      pool_(std::move(pool)) {}

void CommandDispatcher::operator()(const PageInvoke& invoke, InvokeResponder respond) const {
  if (!permissions_->allows(invoke.windowLabel, invoke.pageUrl, invoke.command)) {
    // Unknown commands are in no grant either; both are refused before any body runs.
    const bool known = registry_->find(invoke.command) != nullptr;
    respond(
        InvokeResult::reject(known ? invoke.command + " not allowed on window " + invoke.windowLabel
                                   : "command " + invoke.command + " not found"));
    return;
  }
  const CommandEntry* entry = registry_->find(invoke.command);
  if (entry == nullptr) {
    respond(InvokeResult::reject("command " + invoke.command + " not found"));
    return;
  }
  if (entry->mode == CommandMode::Sync) {
    entry->body(invoke, std::move(respond));
    return;
  }
  pool_->post([body = entry->body, invoke, respond = std::move(respond)]() mutable {
    // A body that throws must still answer, or the page would wait for ever.
    try {
      body(invoke, respond);
    } catch (const std::exception& e) {
      respond(InvokeResult::reject(e.what()));
    }
  });
}

}  // namespace vm::shell
