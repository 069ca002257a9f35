#pragma once
// Runner supervision: writing dugum.json, starting velmoran-node, watching it with one monitor
// per start, restarting it with growing delays, pausing, the terminal permission and the
// status record pages read.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/async/scheduler.h"
#include "shell/app/app_state.h"
#include "shell/platform/platform.h"

namespace vm::shell {

inline constexpr std::string_view kRunnerMissingText =
    "Düğüm dosyası bulunamadı; uygulamayı yeniden kur.";
inline constexpr std::string_view kConfigNotWrittenText = "Düğüm ayarı yazılamadı.";
inline constexpr std::string_view kPairingRefusedText =
    "Eşleşme reddedildi; tekrar denenecek. Sürerse tepsiden \"Bilgisayarı yeniden bağla\".";
std::string runnerExitedText(int code);

inline constexpr std::chrono::seconds kPollInterval{2};
inline constexpr int kHealthyPolls = 30;
// How long the runner gets for its own shutdown before its group is killed.
inline constexpr std::chrono::seconds kShutdownGrace{10};
// How long quitting waits for a SIGKILLed runner to be reaped.
inline constexpr std::chrono::seconds kQuitReapLimit{2};
inline constexpr std::uint64_t kLogLimit = 2 * 1024 * 1024;

// What supervision needs. Timers hold it only weakly (WeakRuntime), so a pending poll keeps
// neither the platform nor the scheduler alive.
struct Runtime {
  std::shared_ptr<Platform> platform;
  std::shared_ptr<AppState> state;
  // Every wait of the shell core (polls, back-off, shutdown grace) is a timer here.
  std::shared_ptr<Scheduler> scheduler;
  // Empty: nothing to hide. Must not own the platform (handlers the platform keeps hold it).
  std::function<void()> hideCursorOverlay;
};

// The runtime as the handlers kept by the platform itself (page commands, tray, window events,
// quit requests) and the scheduler's timers hold it: the platform and the scheduler own them, so
// they must not own the platform or the scheduler back.
class WeakRuntime {
 public:
  explicit WeakRuntime(const Runtime& rt)
      : platform_(rt.platform),
        scheduler_(rt.scheduler),
        state_(rt.state),
        hideCursorOverlay_(rt.hideCursorOverlay) {}
  // nullopt once the platform or the scheduler is gone.
  std::optional<Runtime> lock() const {
    auto platform = platform_.lock();
    auto scheduler = scheduler_.lock();
    if (!platform || !scheduler) return std::nullopt;
    return Runtime{std::move(platform), state_, std::move(scheduler), hideCursorOverlay_};
  }

 private:
  std::weak_ptr<Platform> platform_;
  std::weak_ptr<Scheduler> scheduler_;
  std::shared_ptr<AppState> state_;
  std::function<void()> hideCursorOverlay_;
};

// Delay before the restart that follows the n-th counted exit (n from 0): 5, 10, 20, 40, 60 s.
std::chrono::seconds restartDelay(std::uint64_t n);

// dugum.json: compact, keys in byte order, every key written.
std::string nodeConfigJson(const AppConfig& settings);

// Starts the runner when paired, none is held and the shell is not quitting; each start is
// watched by polls every kPollInterval on the scheduler.
void startRunner(const Runtime& rt);

// Ends the runner's group on the scheduler (SIGTERM, up to kShutdownGrace, SIGKILL, the runner
// reaped; see endGroup); returns at once.
void stopRunner(const Runtime& rt);

// Quitting: no runner starts from here on; the runner's group is ended as stopRunner does, but a
// runner stuck in the kernel past SIGKILL is left to init after kQuitReapLimit rather than
// holding the exit up. `ended` runs once that is done (at once when no runner is held).
void stopRunnerForQuit(const Runtime& rt, std::function<void()> ended);

bool togglePause(const Runtime& rt);
void toggleTerminal(const Runtime& rt, bool allowed);
Json sidecarStatus(const Runtime& rt);

}  // namespace vm::shell
