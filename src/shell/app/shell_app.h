#pragma once
// Start-up of the desktop shell on a platform: the page server, the setup step that turns the
// stored settings into a running shell, and the event loop.
#include <filesystem>
#include <memory>

#include "common/async/worker_pool.h"
#include "shell/app/command_registry.h"
#include "shell/app/desktop_services.h"
#include "shell/app/supervision.h"
#include "shell/app/timer_thread.h"

namespace vm::shell {

// The roaming application-data folder joined with the application identifier, or "." when
// the platform cannot resolve it.
std::filesystem::path settingsDir(Platform& platform);

class ShellApp {
 public:
  // Without a scheduler the shell runs its timers on a thread of its own.
  ShellApp(std::shared_ptr<Platform> platform, DesktopServices desktop,
           std::shared_ptr<Scheduler> scheduler = nullptr);

  // Serves the embedded pages, then runs the platform's event loop with setup() as its setup
  // step; returns the process's exit code.
  int run();

  // The setup step (on the event-loop thread, once). Fails only when the tray cannot be built.
  Status setup();

  // Valid after setup().
  const Runtime& runtime() const { return runtime_; }

 private:
  void servePages();
  void registerCommands();

  std::shared_ptr<Platform> platform_;
  DesktopServices desktop_;
  std::unique_ptr<TimerThread> timers_;  // only when no scheduler was given
  std::shared_ptr<Scheduler> scheduler_;
  std::shared_ptr<WorkerPool> pool_;
  Runtime runtime_;
};

}  // namespace vm::shell
