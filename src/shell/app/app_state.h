#pragma once
// The shell's one application state, shared by commands, tray handlers and runner supervision.
// Lock order for anyone holding more than one: paused, runnerChild, settings, statusText.
// The monitor holds paused across a restart, so nobody takes paused while holding another.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shell/app/app_config.h"
#include "shell/platform/platform.h"

namespace vm::shell {

struct AppState {
  // Fixed once setup has built the record.
  std::filesystem::path settingsPath;
  std::filesystem::path nodeConfigPath;
  std::optional<std::filesystem::path> runnerProgram;  // <resources>/runner/velmoran-node
  std::optional<std::string> bridgeUrl;
  std::optional<std::string> bridgeToken;

  std::mutex settingsMutex;
  AppConfig settings;  // the only place the plain token lives

  std::mutex statusMutex;
  std::string statusText = "offline";

  std::mutex childMutex;
  std::unique_ptr<ChildProcess> runnerChild;

  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::uint64_t> restarts{0};
  // Set once by the quit path; the event loop runs on while the runner ends, and nothing may
  // start a new one meanwhile.
  std::atomic<bool> quitting{false};

  std::mutex pausedMutex;
  bool paused = false;

  void setStatus(std::string text) {
    std::lock_guard lock(statusMutex);
    statusText = std::move(text);
  }
  std::string status() {
    std::lock_guard lock(statusMutex);
    return statusText;
  }
};

}  // namespace vm::shell
