#pragma once
// The runner's client of the desktop shell's loopback bridge: opening a web address, the
// screenshot and desktop input, each one independent HTTP POST with the bearer token.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "runner/device/executors.h"

namespace boost::asio {
class io_context;
}

namespace vm {
class WorkerPool;
}

namespace vm::device {

struct DesktopBridgeOptions {
  std::chrono::milliseconds timeout{15000};  // per request
  WorkerPool* pool = nullptr;                // nullptr: vm::defaultPool()
};

// The origin (scheme, host, port) of a loopback http:// address. Throws ExecError
// "geçersiz masaüstü köprü adresi: <url>" or the loopback-only refusal.
std::string normalizeLoopbackBase(std::string_view url);

// The desktop executors (openUrl, screenshot, desktopAct; the browser ones stay empty) over the
// shell's bridge, or nullopt when `url` or `token` is blank after trimming. Throws ExecError when
// the address is unusable (the runner's start fails). Requests run on the worker pool and
// complete on `io`.
std::optional<NativeExecutors> desktopBridgeFromEnv(boost::asio::io_context& io,
                                                    std::string_view url, std::string_view token,
                                                    DesktopBridgeOptions options = {});

// The same with VELMORAN_DESKTOP_BRIDGE_URL and VELMORAN_DESKTOP_BRIDGE_TOKEN, which it removes
// from the process's environment (proc::takeEnv): call once at start-up, before threads start.
std::optional<NativeExecutors> desktopBridgeFromProcessEnv(boost::asio::io_context& io,
                                                           DesktopBridgeOptions options = {});

}  // namespace vm::device
