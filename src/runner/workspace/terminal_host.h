#pragma once
// The office's interactive shells on this computer: at most eight at once, each closed after
// 30 minutes without input, refused while the user does not allow terminals or the device is
// read-only. Runs on the office link's io thread.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/async/scheduler.h"
#include "common/sys/process.h"
#include "runner/office/engines.h"
#include "runner/office/output_throttle.h"
#include "runner/workspace/shell_process.h"

namespace boost::asio {
class io_context;
}
namespace vm {
class WorkerPool;
}

namespace vm::workspace {

inline constexpr std::size_t kTerminalMaxSessions = 8;
inline constexpr std::chrono::milliseconds kTerminalIdleMs{1800000};
// A shell's output is held back like every stream to the office (office/output_throttle.h).
inline constexpr std::size_t kTerminalBacklogHigh = office::kBacklogHigh;
inline constexpr std::size_t kTerminalBacklogLow = office::kBacklogLow;
inline constexpr std::chrono::milliseconds kTerminalBacklogPollMs = office::kBacklogPoll;

struct TerminalHostSetup {
  std::shared_ptr<Scheduler> scheduler;  // idle timers
  WorkerPool* pool = nullptr;            // start-folder search; absent: vm::defaultPool()
  // Shells on pseudo-terminals, or none: then `pipeSpawn` runs them on pipes.
  std::optional<ShellSpawner> spawn;
  ShellSpawner pipeSpawn;
  // The runner's environment at the moment a shell starts.
  std::function<vm::proc::Env()> environment;
};

class TerminalHost final : public office::TerminalEngine,
                           public std::enable_shared_from_this<TerminalHost> {
 public:
  TerminalHost(boost::asio::io_context& io, TerminalHostSetup setup);

  void attach(office::TerminalContext context) override { ctx_ = std::move(context); }
  bool hasPty() const override { return setup_.spawn.has_value(); }
  void open(const std::string& id, const std::optional<std::string>& cwd, int cols,
            int rows) override;
  void input(const std::string& id, const std::string& data) override;
  void resize(const std::string& id, int cols, int rows) override;
  void close(const std::string& id, const std::optional<std::string>& reason) override;
  void closeAll(const std::string& reason) override;
  void enforce() override;
  void dirs(const std::optional<std::string>& repo,
            std::function<void(office::Outcome)> done) override;

  std::optional<std::string> refusal() const;
  // The start folder a request names, or nullopt when it is not an existing folder.
  std::optional<std::string> resolveCwd(const std::optional<std::string>& cwd) const;
  std::size_t openCount() const { return sessions_.size(); }

 private:
  struct Session {
    std::shared_ptr<PtyProcess> pty;
    Scheduler::Cancel idle;
    std::unique_ptr<office::OutputThrottle> throttle;
    bool closed = false;
  };
  using SessionPtr = std::shared_ptr<Session>;

  SessionPtr find(const std::string& id) const;
  void touch(const std::string& id, const SessionPtr& session);
  void finish(const std::string& id, const SessionPtr& session, std::optional<int> code,
              const std::optional<std::string>& reason);
  void refuse(const std::string& id, const std::string& reason);
  vm::proc::Env shellEnv() const;
  void send(const Json& message);
  void activity(const std::string& text);

  boost::asio::io_context& io_;
  TerminalHostSetup setup_;
  office::TerminalContext ctx_;
  // In the order the shells were opened.
  std::vector<std::pair<std::string, SessionPtr>> sessions_;
};

// The runner's terminal host: pseudo-terminals when this process can have them, else pipes.
std::shared_ptr<office::TerminalEngine> makeTerminalEngine(boost::asio::io_context& io);

}  // namespace vm::workspace
