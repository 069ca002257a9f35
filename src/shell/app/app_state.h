#pragma once
// The shell's one application state, shared by commands, tray handlers and runner supervision.
// Lock order for anyone holding more than one: paused, runner_child, settings, status_text.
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
  std::filesystem::path settings_path;
  std::filesystem::path node_config_path;
  std::optional<std::filesystem::path> runner_program;  // <resources>/runner/velmoran-node
  std::optional<std::string> bridge_url;
  std::optional<std::string> bridge_token;

  std::mutex settings_mutex;
  AppConfig settings;  // the only place the plain token lives

  std::mutex status_mutex;
  std::string status_text = "offline";

  std::mutex child_mutex;
  std::unique_ptr<ChildProcess> runner_child;

  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::uint64_t> restarts{0};

  std::mutex paused_mutex;
  bool paused = false;

  void setStatus(std::string text) {
    std::lock_guard lock(status_mutex);
    status_text = std::move(text);
  }
  std::string status() {
    std::lock_guard lock(status_mutex);
    return status_text;
  }
};

}  // namespace vm::shell
