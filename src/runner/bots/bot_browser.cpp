#include "runner/bots/bot_browser.h"

#include <iostream>

#include "common/jstext.h"
#include "runner/bots/chromium.h"
#include "runner/bots/protocol_relay.h"
#include "runner/bots/unix_forwarder.h"

namespace vm::bots {
namespace {

// One launch in progress, then the running layers until closed.
struct Layers : std::enable_shared_from_this<Layers> {
  std::shared_ptr<EgressProxy> proxy;
  std::shared_ptr<vm::proc::Child> helper;
  std::shared_ptr<ProtocolRelay> relay;
  std::shared_ptr<UnixForwarder> forwarder;
  std::string pending;
  bool answered = false;
  bool closed = false;
  std::function<void()> onHelperClosed;
  Scheduler::Cancel timer;

  void close(std::function<void()> done) {
    if (closed) return done();
    closed = true;
    if (timer) std::exchange(timer, nullptr)();
    if (relay) relay->close();
    if (forwarder) forwarder->close();
    auto self = shared_from_this();
    auto finish = [self, done] {
      if (self->proxy) self->proxy->close();
      done();
    };
    if (helper && !helper->closed()) {
      onHelperClosed = finish;
      helper->closeStdin();
      vm::proc::killTree(*helper);
    } else {
      finish();
    }
  }
};

}  // namespace

vm::proc::Env helperEnv(vm::proc::Env env) {
  env = vm::proc::scrubChildEnv(std::move(env));
  for (auto it = env.begin(); it != env.end();) {
    const std::string name = vm::js::toLowerAscii(it->first);
    const bool drop = name.rfind("playwright_", 0) == 0 || name.rfind("pw_", 0) == 0 ||
                      name == "node_options" || name == "node_path" || name == "debug" ||
                      (name.size() > 6 && name.substr(name.size() - 6) == "_proxy");
    it = drop ? env.erase(it) : std::next(it);
  }
  return env;
}

LaunchFn browserLauncher(boost::asio::io_context& io, BrowserSetup setup) {
  if (!setup.resolver) setup.resolver = systemResolver(io);
  auto scheduler = std::shared_ptr<Scheduler>(makeAsioScheduler(io));
  return [&io, setup, scheduler](const BotBrowserOptions& options, auto done) {
    std::string executable;
    if (options.executablePath) {
      executable = *options.executablePath;
    } else if (auto found = findChromium(setup.browsersPath, setup.playwrightDir,
                                         vm::proc::currentPlatform())) {
      executable = found->executablePath;
    } else {
      return done(nullptr, std::string(kNoChromium));
    }
    const auto platform = vm::proc::currentPlatform();
    if (auto note = policyNoteOnce(platform, chromiumPolicyFiles(platform))) {
      std::cout << *note << std::endl;
    }
    auto layers = std::make_shared<Layers>();
    std::weak_ptr<Layers> weak = layers;
    auto fail = [weak, done](const std::string& why) {
      auto layers = weak.lock();
      if (!layers || layers->answered) return;
      layers->answered = true;
      layers->close([done, why] { done(nullptr, why); });
    };
    try {
      layers->proxy = startEgressProxy(io, options.sites, options.onBlocked, setup.resolver);
      vm::proc::SpawnOptions spawn;
      spawn.env = helperEnv(vm::proc::currentEnv());
      spawn.stdinMode = vm::proc::StdinMode::pipe;
      layers->helper = vm::proc::spawnCommand(io, setup.nodePath, {setup.helperPath}, spawn);
    } catch (const std::exception& e) {
      return fail(e.what());
    }
    Json launch{{"playwright", fileUrl(setup.playwrightDir + "/index.mjs")},
                {"executablePath", executable},
                {"headless", options.headless},
                {"proxy", layers->proxy->url()},
                {"args",
                 {"--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--no-first-run"}}};
    auto stderrText = std::make_shared<std::string>();
    layers->helper->onStderr([stderrText](std::string_view bytes) {
      if (stderrText->size() < 4000) stderrText->append(bytes);
    });
    const bool unixSocket = setup.unixSocket;
    layers->helper->onStdout([&io, weak, done, fail, options, unixSocket](std::string_view bytes) {
      auto self = weak.lock();
      if (!self || self->answered) return;
      self->pending.append(bytes);
      auto nl = self->pending.find('\n');
      if (nl == std::string::npos) return;
      auto line = vm::json::parse(self->pending.substr(0, nl));
      auto endpoint = line ? vm::json::getString(*line, "wsEndpoint") : std::nullopt;
      if (!endpoint) return fail("tarayıcı sunucusu adres vermedi");
      auto browser = std::make_shared<BotBrowser>();
      try {
        self->relay = startProtocolRelay(io, *endpoint, options.onBlocked);
        browser->endpoint = self->relay->url();
        if (unixSocket) {
          // ws://127.0.0.1:<port>/<path>
          const auto& url = browser->endpoint;
          const auto slash = url.find('/', 5);
          const auto port = std::stoi(url.substr(url.rfind(':', slash) + 1));
          self->forwarder = startUnixForwarder(io, static_cast<std::uint16_t>(port));
          browser->unixEndpoint = "ws+unix://" + self->forwarder->path() + ":" + url.substr(slash);
        }
      } catch (const std::exception& e) {
        return fail(e.what());
      }
      self->answered = true;
      if (self->timer) std::exchange(self->timer, nullptr)();
      browser->close = [self](std::function<void()> closed) { self->close(std::move(closed)); };
      done(browser, std::nullopt);
    });
    layers->helper->onClose([weak, fail, stderrText](std::optional<int>, std::optional<int>) {
      auto self = weak.lock();
      if (!self) return;
      if (auto next = std::exchange(self->onHelperClosed, nullptr)) next();
      if (!self->answered) {
        fail("tarayıcı sunucusu başlamadı: " + vm::js::cutUtf16(vm::js::trim(*stderrText), 1000));
      }
    });
    // The launch holds itself until it answers; afterwards the run's browser handle holds it.
    layers->timer = scheduler->after(std::chrono::seconds(35), [layers, fail] {
      fail("tarayıcı sunucusu 30 sn içinde başlamadı");
    });
    layers->helper->writeStdin(vm::json::dump(launch) + "\n");
  };
}

}  // namespace vm::bots
