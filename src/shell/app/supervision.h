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

// What supervision needs; copied into monitor and shutdown threads.
struct Runtime {
  std::shared_ptr<Platform> platform;
  std::shared_ptr<AppState> state;
  // Empty: nothing to hide. Must not own the platform (handlers the platform keeps hold it).
  std::function<void()> hideCursorOverlay;
};

// The runtime as the handlers kept by the platform itself (page commands, tray, window events,
// quit requests) hold it: the platform owns them, so they must not own the platform back.
class WeakRuntime {
 public:
  explicit WeakRuntime(const Runtime& rt)
      : platform_(rt.platform), state_(rt.state), hideCursorOverlay_(rt.hideCursorOverlay) {}
  // nullopt once the platform is gone.
  std::optional<Runtime> lock() const {
    auto platform = platform_.lock();
    if (!platform) return std::nullopt;
    return Runtime{std::move(platform), state_, hideCursorOverlay_};
  }

 private:
  std::weak_ptr<Platform> platform_;
  std::shared_ptr<AppState> state_;
  std::function<void()> hideCursorOverlay_;
};

// Delay before the restart that follows the n-th counted exit (n from 0): 5, 10, 20, 40, 60 s.
std::chrono::seconds restartDelay(std::uint64_t n);

// dugum.json: compact, keys in byte order, every key written.
std::string nodeConfigJson(const AppConfig& settings);

void startRunner(const Runtime& rt);

enum class StopMode {
  Background,  // the group's shutdown runs on a thread of its own
  Wait,        // the caller waits for it (quitting)
};
void stopRunner(const Runtime& rt, StopMode mode = StopMode::Background);

// SIGTERM to the group, up to kShutdownGrace for the leader to end, then SIGKILL to whatever
// of the group is left, and the leader reaped (waiting at most `reapLimit` when one is given).
void endRunnerGroup(Platform& platform, ChildProcess& child,
                    std::optional<std::chrono::milliseconds> reapLimit = std::nullopt);

void runnerMonitor(Runtime rt, std::uint64_t generation);
bool togglePause(const Runtime& rt);
void toggleTerminal(const Runtime& rt, bool allowed);
Json sidecarStatus(const Runtime& rt);

}  // namespace vm::shell
