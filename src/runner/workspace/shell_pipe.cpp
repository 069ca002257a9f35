// Shells on plain pipes, for machines where no pseudo-terminal can be had: the node echoes and
// edits the typed line itself and hands the shell one whole line at a time.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/async/scheduler.h"
#include "common/text/jstext.h"
#include "runner/workspace/shell_process.h"

namespace vm::workspace {
namespace {

// Length of the UTF-8 sequence a lead byte starts (the text comes from JSON, so it is valid).
std::size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Removes the last whole code point.
void popCodePoint(std::string& text) {
  std::size_t end = text.size();
  while (end > 0 && (static_cast<unsigned char>(text[end - 1]) & 0xC0) == 0x80) --end;
  text.resize(end > 0 ? end - 1 : 0);
}

class PipeShell final : public PtyProcess, public std::enable_shared_from_this<PipeShell> {
 public:
  PipeShell(boost::asio::io_context& io, std::shared_ptr<Scheduler> scheduler)
      : io_(io), scheduler_(std::move(scheduler)) {}

  void start(const std::string& program, const std::vector<std::string>& args,
             const ShellSpawnOptions& options) {
    vm::proc::SpawnOptions spawn;
    spawn.cwd = options.cwd;
    spawn.env = options.env;
    spawn.stdinMode = vm::proc::StdinMode::pipe;
    std::weak_ptr<PipeShell> weak = weak_from_this();
    try {
      child_ = vm::proc::spawnCommand(io_, program, args, spawn);
    } catch (const std::exception&) {
      // Not an error of the open: the view sees the shell start and end at once.
      boost::asio::post(io_, [weak] {
        if (auto self = weak.lock()) self->report(std::nullopt);
      });
      return;
    }
    child_->onStdout([weak](std::string_view bytes) {
      if (auto self = weak.lock()) self->output(self->outDecoder_.decode(bytes));
    });
    child_->onStderr([weak](std::string_view bytes) {
      if (auto self = weak.lock()) self->output(self->errDecoder_.decode(bytes));
    });
    child_->onExit([weak](std::optional<int> code, std::optional<int>) {
      auto self = weak.lock();
      if (!self) return;
      self->code_ = code;  // a signal leaves it empty
      // The last output may still be in the pipes; a background job may hold them for ever.
      self->armDrain();
    });
    child_->onClose([weak](std::optional<int> code, std::optional<int>) {
      if (auto self = weak.lock()) self->report(code);
    });
  }

  ~PipeShell() override {
    if (cancelDrain_) cancelDrain_();
  }

  void onData(DataFn fn) override {
    data_ = std::move(fn);
    if (!early_.empty() && data_) data_(std::exchange(early_, {}));
  }
  void onExit(ExitFn fn) override { exit_ = std::move(fn); }

  void write(std::string_view text) override {
    LineDiscipline::Step step = discipline_.feed(text);
    for (auto& echo : step.echoes) emit(echo);
    if (child_ && !step.toShell.empty()) child_->writeStdin(std::move(step.toShell));
  }

  void resize(int, int) override {}

  void kill() override {
    if (child_) vm::proc::killTree(*child_, std::nullopt, kShellKillGraceMs);
  }

  // The shell then blocks on full pipes, as it would on a terminal nobody reads.
  void pauseOutput(bool paused) override {
    paused_ = paused;
    if (child_) child_->pauseOutput(paused);
  }

 private:
  void armDrain() {
    std::weak_ptr<PipeShell> weak = weak_from_this();
    cancelDrain_ = scheduler_->after(kShellDrainMs, [weak] {
      auto self = weak.lock();
      if (!self) return;
      // Output held back for a slow office is not lost output: wait for it.
      if (self->paused_) return self->armDrain();
      self->report(self->code_);
    });
  }

  void output(const std::string& decoded) {
    if (!decoded.empty()) emit(toTerminalLineEnds(decoded));
  }

  void emit(const std::string& text) {
    if (data_) {
      data_(text);
    } else {
      early_ += text;
    }
  }

  void report(std::optional<int> code) {
    if (reported_) return;
    reported_ = true;
    if (cancelDrain_) std::exchange(cancelDrain_, nullptr)();
    output(outDecoder_.finish());
    output(errDecoder_.finish());
    if (exit_) exit_(code);
  }

  boost::asio::io_context& io_;
  std::shared_ptr<Scheduler> scheduler_;
  std::shared_ptr<vm::proc::Child> child_;
  vm::js::Utf8StreamDecoder outDecoder_, errDecoder_;
  LineDiscipline discipline_;
  DataFn data_;
  ExitFn exit_;
  std::string early_;
  std::optional<int> code_;
  Scheduler::Cancel cancelDrain_;
  bool reported_ = false, paused_ = false;
};

}  // namespace

LineDiscipline::Step LineDiscipline::feed(std::string_view text) {
  Step step;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = std::min(sequenceLength(static_cast<unsigned char>(text[i])), text.size() - i);
    std::string_view ch = text.substr(i, n);
    i += n;
    const unsigned char c = static_cast<unsigned char>(ch[0]);
    if (c == '\r' || c == '\n') {
      step.toShell += pending_;
      step.toShell += '\n';
      pending_.clear();
      step.echoes.emplace_back("\r\n");
    } else if (c == 0x7F || c == 0x08) {
      if (pending_.empty()) continue;
      popCodePoint(pending_);
      step.echoes.emplace_back("\b \b");
    } else if (c == 0x03) {
      pending_.clear();
      step.echoes.emplace_back("^C\r\n");
    } else if (c >= 0x20) {
      pending_ += ch;
      step.echoes.emplace_back(ch);
    }
    // Every other control character (Tab, Escape, Ctrl-D, ...) is dropped.
  }
  return step;
}

std::string toTerminalLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  char previous = 0;
  for (char c : text) {
    if (c == '\n' && previous != '\r') out += '\r';
    out += c;
    previous = c;
  }
  return out;
}

ShellSpawner makePipeSpawner(boost::asio::io_context& io, std::shared_ptr<Scheduler> scheduler) {
  return [&io, scheduler](const std::string& program, const std::vector<std::string>& args,
                          const ShellSpawnOptions& options) -> std::shared_ptr<PtyProcess> {
    auto shell = std::make_shared<PipeShell>(io, scheduler);
    shell->start(program, args, options);
    return shell;
  };
}

}  // namespace vm::workspace
