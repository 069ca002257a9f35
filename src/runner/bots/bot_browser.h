#pragma once
// The sandboxed browser of one bot run: the egress proxy, a Playwright browser server for the
// found Chromium (started by a small trusted Node.js helper, since only playwright-core's API can
// launch it) and the protocol relay, closed in the reverse order.
#include <optional>
#include <string>

#include "runner/bots/bot_run.h"
#include "runner/bots/egress_proxy.h"

namespace vm::bots {

struct BrowserSetup {
  std::string nodePath;       // Node.js for the helper
  std::string helperPath;     // bot-browser-server.mjs
  std::string playwrightDir;  // the playwright-core folder
  std::string browsersPath;   // Playwright's browser cache
  Resolver resolver;          // default: the system's
  // The helper and Chromium in a sandbox of their own (sandbox.h), reaching the proxy and offering
  // the browser server only through Unix sockets; the relay is then offered on a Unix socket too,
  // for the child in its sandbox. Off only for tests of the layers themselves.
  bool sandboxed = true;
};

// Writable memory of each browser process (RLIMIT_DATA): Chromium's busiest renderer stays far
// below it, a page that hoards memory is stopped there.
inline constexpr std::uint64_t kBrowserMemoryBytes = 2ull << 30;

inline constexpr const char* kNoDisplay =
    "görünür tarayıcı (headless: false) için ekran yok; bu düğümde masaüstü oturumu yoksa botu "
    "headless çalıştırın";

inline constexpr const char* kNoChromium =
    "Chromium kurulu değil (bu düğümde bot çalıştırmak için önce Chromium kurulmalı)";

// The helper's environment: the runner's, less what would let the browser's traffic skip the
// proxy or change what the helper loads (PLAYWRIGHT_*, NODE_OPTIONS, *_proxy, preloads).
vm::proc::Env helperEnv(vm::proc::Env env);

LaunchFn browserLauncher(boost::asio::io_context& io, BrowserSetup setup);

}  // namespace vm::bots
