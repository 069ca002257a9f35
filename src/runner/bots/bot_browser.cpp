#include "runner/bots/bot_browser.h"

#include <filesystem>
#include <iostream>

#include "common/text/jstext.h"
#include "runner/bots/chromium.h"
#include "runner/bots/protocol_relay.h"
#include "runner/bots/sandbox.h"
#include "runner/bots/unix_forwarder.h"

namespace vm::bots {
namespace {

// One launch in progress, then the running layers until closed.
struct Layers : std::enable_shared_from_this<Layers> {
  std::shared_ptr<EgressProxy> proxy;
  std::shared_ptr<vm::proc::Child> helper;
  std::shared_ptr<ProtocolRelay> relay;
  std::shared_ptr<UnixForwarder> forwarder;       // the relay, for the child
  std::shared_ptr<UnixForwarder> proxyForwarder;  // the proxy, for the browser
  std::shared_ptr<TcpForwarder> serverForwarder;  // the browser server, for the relay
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
    if (serverForwarder) serverForwarder->close();
    auto self = shared_from_this();
    auto finish = [self, done] {
      if (self->proxyForwarder) self->proxyForwarder->close();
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

namespace fs = std::filesystem;

std::uint16_t portOf(const std::string& url) {
  const auto slash = url.find('/', url.find("//") + 2);
  const auto colon = url.rfind(':', slash);
  return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1, slash - colon - 1)));
}

// The folder that holds a Node.js build: its bin folder's parent, so its libraries come along.
std::string runtimeFolder(const std::string& node) {
  const fs::path bin = fs::canonical(node).parent_path();
  return (bin.filename() == "bin" ? bin.parent_path() : bin).string();
}

// The helper's sandbox: Node.js, playwright-core, the helper and Chromium read-only, what Chromium
// reads of the system (fonts, policies, certificates), the socket folder, and for a visible
// window the display's socket alone.
SandboxSpec helperSandbox(const BrowserSetup& setup, const std::string& chromium,
                          const std::string& socketFolder, bool headless,
                          const vm::proc::Env& env) {
  SandboxSpec spec;
  spec.readOnly = {runtimeFolder(setup.nodePath), fs::canonical(setup.playwrightDir).string(),
                   fs::canonical(setup.helperPath).string(),
                   fs::canonical(chromium).parent_path().string()};
  spec.readOnlyIfPresent = {
      "/etc/fonts", "/etc/chromium",  "/etc/opt/chrome",   "/etc/ssl/certs",
      "/etc/pki",   "/etc/localtime", "/etc/alternatives", "/etc/ca-certificates"};
  spec.writable = {socketFolder};
  spec.env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", "/tmp"}};
  spec.memoryBytes = kBrowserMemoryBytes;
  auto display = env.find("DISPLAY");
  if (!headless && display != env.end() && !display->second.empty()) {
    spec.env.emplace_back("DISPLAY", display->second);
    // ":N" or ":N.S": the X server's socket; the network namespace hides its abstract one.
    const auto colon = display->second.find(':');
    if (colon != std::string::npos) {
      const std::string number =
          display->second.substr(colon + 1, display->second.find('.') - colon - 1);
      spec.readOnlyIfPresent.push_back("/tmp/.X11-unix/X" + number);
    }
    if (auto auth = env.find("XAUTHORITY"); auth != env.end()) {
      spec.readOnlyIfPresent.push_back(auth->second);
      spec.env.emplace_back("XAUTHORITY", auth->second);
    }
  }
  return spec;
}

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
    Json launch;
    std::string serverSocket;
    std::string playwright = setup.playwrightDir;
    try {
      layers->proxy = startEgressProxy(io, options.sites, options.onBlocked, setup.resolver);
      vm::proc::SpawnOptions spawn;
      spawn.env = helperEnv(vm::proc::currentEnv());
      spawn.stdinMode = vm::proc::StdinMode::pipe;
      // The inspector is never offered: SIGUSR1 would open it to anyone who can signal the helper.
      std::vector<std::string> args{"--disable-sigusr1", setup.helperPath};
      std::string command = setup.nodePath;
      if (setup.sandboxed) {
        // Inside, only the real paths exist: links into the machine's folders lead nowhere.
        playwright = fs::canonical(setup.playwrightDir).string();
        args.back() = fs::canonical(setup.helperPath).string();
        executable = fs::canonical(executable).string();
        layers->proxyForwarder = startUnixForwarder(io, portOf(layers->proxy->url()));
        const std::string folder = fs::path(layers->proxyForwarder->path()).parent_path().string();
        serverSocket = folder + "/server.sock";
        // The permission model as an inner layer: writes only to the private /tmp (Chromium's
        // profile) and the socket folder. Chromium is a child process, so this binds the
        // helper's own code only; the sandbox binds both.
        args.insert(args.begin() + 1, {"--permission", "--allow-fs-read=*", "--allow-fs-write=/tmp",
                                       "--allow-fs-write=" + folder, "--allow-child-process",
                                       "--disable-warning=SecurityWarning"});
        launch["proxySocket"] = layers->proxyForwarder->path();
        launch["serverSocket"] = serverSocket;
        auto full = sandboxCommand(
            helperSandbox(setup, executable, folder, options.headless, vm::proc::currentEnv()),
            fs::canonical(setup.nodePath).string(), args);
        command = full.front();
        args.assign(full.begin() + 1, full.end());
      }
      layers->helper = vm::proc::spawnCommand(io, command, args, spawn);
    } catch (const std::exception& e) {
      return fail(e.what());
    }
    launch.update(Json{{"playwright", fileUrl(playwright + "/index.mjs")},
                       {"executablePath", executable},
                       {"headless", options.headless},
                       {"proxy", layers->proxy->url()},
                       {"args",
                        {"--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
                         "--disable-background-networking", "--disable-component-update",
                         "--disable-sync", "--no-first-run"}}});
    auto stderrText = std::make_shared<std::string>();
    layers->helper->onStderr([stderrText](std::string_view bytes) {
      if (stderrText->size() < 4000) stderrText->append(bytes);
    });
    const bool sandboxed = setup.sandboxed;
    layers->helper->onStdout([&io, weak, done, fail, options, sandboxed,
                              serverSocket](std::string_view bytes) {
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
        std::string target = *endpoint;
        if (sandboxed) {
          // The server listens inside the sandbox; the helper offers it at its Unix socket.
          self->serverForwarder = startTcpForwarder(io, serverSocket);
          const auto slash = target.find('/', target.find("//") + 2);
          target = "ws://127.0.0.1:" + std::to_string(self->serverForwarder->port()) +
                   (slash == std::string::npos ? "/" : target.substr(slash));
        }
        self->relay = startProtocolRelay(io, target, options.onBlocked);
        browser->endpoint = self->relay->url();
        if (sandboxed) {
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
      if (self->answered) return;
      const std::string text = vm::js::trim(*stderrText);
      if (text.find("NO_DISPLAY") != std::string::npos) return fail(kNoDisplay);
      // bwrap speaks first when the namespaces cannot be set up.
      if (text.rfind("bwrap:", 0) == 0) return fail(sandboxFailedText(text));
      fail("tarayıcı sunucusu başlamadı: " + vm::js::cutUtf16(text, 1000));
    });
    // The launch holds itself until it answers; afterwards the run's browser handle holds it.
    layers->timer = scheduler->after(std::chrono::seconds(35), [layers, fail] {
      fail("tarayıcı sunucusu 30 sn içinde başlamadı");
    });
    layers->helper->writeStdin(vm::json::dump(launch) + "\n");
  };
}

}  // namespace vm::bots
