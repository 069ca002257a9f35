// The terminal host. Every operation, the shells' callbacks and the idle timers run on the io
// thread one at a time; an open is one step, so no other message can slip between its checks
// and the start of the shell.
#include "runner/workspace/terminal_host.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <filesystem>

#include "common/async/scheduler.h"
#include "common/async/worker_pool.h"
#include "common/text/jstext.h"
#include "runner/base/exec_error.h"
#include "runner/office/wire.h"
#include "runner/workspace/term_dirs.h"

namespace vm::workspace {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kCutReason = 500;
constexpr std::size_t kCutActivityReason = 60;
constexpr const char* kIdleReason = "30 dakika girdi olmadığı için kapandı";

// Variables a shell must never see: switches that would turn an Electron-built program the
// user starts into a plain Node.js, and the desktop bridge's address and token, which belong to
// the runner alone (they are taken out of its environment at start; this keeps it so).
constexpr std::array<const char*, 4> kRemovedVariables = {
    "ELECTRON_RUN_AS_NODE", "ELECTRON_NO_ATTACH_CONSOLE", "VELMORAN_DESKTOP_BRIDGE_URL",
    "VELMORAN_DESKTOP_BRIDGE_TOKEN"};

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Absolute and normalised, without a trailing separator (as a resolved path is written).
std::string normalised(const fs::path& path) {
  std::string out = path.lexically_normal().string();
  while (out.size() > 1 && out.ends_with('/')) out.pop_back();
  return out;
}

}  // namespace

TerminalHost::TerminalHost(boost::asio::io_context& io, TerminalHostSetup setup)
    : io_(io), setup_(std::move(setup)) {
  if (!setup_.scheduler) setup_.scheduler = makeAsioScheduler(io_);
  if (!setup_.pool) setup_.pool = &vm::defaultPool();
  if (!setup_.environment) setup_.environment = [] { return vm::proc::currentEnv(); };
}

std::optional<std::string> TerminalHost::refusal() const {
  if (!ctx_.allowed || !ctx_.allowed()) {
    return std::string(
        "Bu düğümde terminal kapalı. Masaüstünde tepsi menüsünden \"Terminale izin ver\"i aç "
        "(başsızda: velmoran-node run --allow-terminal).");
  }
  if (!ctx_.level || ctx_.level() == office::DeviceLevel::Read) {
    return std::string("Bu cihaz yalnız okumaya açık; terminal kapalı.");
  }
  return std::nullopt;
}

std::optional<std::string> TerminalHost::resolveCwd(const std::optional<std::string>& cwd) const {
  const std::string text = cwd ? vm::js::trim(*cwd) : std::string();
  if (text.empty()) return ctx_.home;
  // No folder's name holds a NUL; the system calls would stop there and open another folder.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  fs::path target;
  if (text == "~" || text.starts_with("~/") || text.starts_with("~\\")) {
    target = fs::path(ctx_.home + "/" + text.substr(1));
  } else {
    fs::path given(text);
    target = given.is_absolute() ? given : fs::path(ctx_.workRoot.value_or(ctx_.home)) / given;
  }
  if (target.is_relative()) target = fs::absolute(target);
  std::string resolved = normalised(target);
  if (!isDir(resolved)) return std::nullopt;
  return resolved;
}

TerminalHost::SessionPtr TerminalHost::find(const std::string& id) const {
  for (const auto& [key, session] : sessions_) {
    if (key == id) return session;
  }
  return nullptr;
}

void TerminalHost::send(const Json& message) {
  if (ctx_.send) ctx_.send(message);
}

void TerminalHost::activity(const std::string& text) {
  if (ctx_.onActivity) ctx_.onActivity(text);
}

void TerminalHost::refuse(const std::string& id, const std::string& reason) {
  send(office::wire::termExit(id, std::nullopt, vm::js::cutUtf16(reason, kCutReason)));
}

vm::proc::Env TerminalHost::shellEnv() const {
  vm::proc::Env env = setup_.environment();
  env["TERM"] = "xterm-256color";
  env["COLORTERM"] = "truecolor";
  for (const char* name : kRemovedVariables) env.erase(name);
  return env;
}

void TerminalHost::open(const std::string& id, const std::optional<std::string>& cwd, int cols,
                        int rows) {
  if (auto reason = refusal()) return refuse(id, *reason);
  if (find(id)) return refuse(id, "bu kimlikle bir kabuk zaten açık");
  if (sessions_.size() >= kTerminalMaxSessions) {
    return refuse(
        id, "düğümde aynı anda en çok " + std::to_string(kTerminalMaxSessions) + " kabuk açılır");
  }
  auto folder = resolveCwd(cwd);
  if (!folder) return refuse(id, "klasör yok ya da açılamıyor: " + cwd.value_or(""));

  ShellChoice choice = chooseShell(hasPty(), setup_.environment());
  ShellSpawnOptions options{*folder, cols, rows, shellEnv()};
  auto session = std::make_shared<Session>();
  try {
    session->pty =
        (setup_.spawn ? *setup_.spawn : setup_.pipeSpawn)(choice.program, choice.args, options);
  } catch (const std::exception& e) {
    return refuse(id, std::string("kabuk başlatılamadı: ") + e.what());
  }
  sessions_.emplace_back(id, session);
  touch(id, session);
  // A shell can print far faster than a distant office reads.
  session->throttle = std::make_unique<office::OutputThrottle>(
      ctx_.backlog, setup_.scheduler, [pty = std::weak_ptr<PtyProcess>(session->pty)](bool paused) {
        auto p = pty.lock();
        if (!p) return;
        try {
          p->pauseOutput(paused);
        } catch (...) {
        }
      });

  std::weak_ptr<TerminalHost> weakHost = weak_from_this();
  std::weak_ptr<Session> weakSession = session;
  session->pty->onData([weakHost, weakSession, id](const std::string& text) {
    auto host = weakHost.lock();
    auto s = weakSession.lock();
    if (!host || !s || s->closed) return;
    host->send(Json{{"t", "term_out"}, {"id", id}, {"data", text}});
    if (s->throttle) s->throttle->check();
  });
  session->pty->onExit([weakHost, weakSession, id](std::optional<int> code) {
    auto host = weakHost.lock();
    auto s = weakSession.lock();
    if (host && s) host->finish(id, s, code, std::nullopt);
  });
  activity("terminal açıldı · " + *folder);
  send(Json{{"t", "term_opened"},
            {"id", id},
            {"cwd", *folder},
            {"shell", choice.baseName},
            {"pty", hasPty()}});
}

void TerminalHost::input(const std::string& id, const std::string& data) {
  auto session = find(id);
  if (!session || session->closed) return;
  if (auto reason = refusal()) return close(id, *reason);
  touch(id, session);
  try {
    session->pty->write(data);
  } catch (...) {
    // A shell that cannot take input is no failure of the host.
  }
}

void TerminalHost::resize(const std::string& id, int cols, int rows) {
  auto session = find(id);
  if (!session || session->closed) return;
  try {
    session->pty->resize(cols, rows);
  } catch (...) {
  }
}

void TerminalHost::close(const std::string& id, const std::optional<std::string>& reason) {
  auto session = find(id);
  if (!session) return;
  finish(id, session, std::nullopt, reason);
  try {
    session->pty->kill();
  } catch (...) {
  }
}

void TerminalHost::closeAll(const std::string& reason) {
  std::vector<std::string> ids;
  for (const auto& entry : sessions_) ids.push_back(entry.first);
  for (const auto& id : ids) close(id, reason);
}

void TerminalHost::enforce() {
  if (auto reason = refusal()) closeAll(*reason);
}

void TerminalHost::touch(const std::string& id, const SessionPtr& session) {
  if (session->idle) std::exchange(session->idle, nullptr)();
  std::weak_ptr<TerminalHost> weakHost = weak_from_this();
  std::weak_ptr<Session> weakSession = session;
  session->idle = setup_.scheduler->after(kTerminalIdleMs, [weakHost, weakSession, id] {
    auto host = weakHost.lock();
    auto s = weakSession.lock();
    // The id may belong to a newer shell by now; only this one's timer closes it.
    if (host && s && !s->closed && host->find(id) == s) host->close(id, kIdleReason);
  });
}

void TerminalHost::finish(const std::string& id, const SessionPtr& session, std::optional<int> code,
                          const std::optional<std::string>& reason) {
  if (session->closed) return;
  session->closed = true;
  if (session->idle) std::exchange(session->idle, nullptr)();
  session->throttle.reset();  // a closed shell is not read again
  std::erase_if(sessions_, [&](const auto& entry) { return entry.second == session; });
  const bool hasReason = reason && !reason->empty();
  activity(hasReason ? "terminal kapandı · " + vm::js::cutUtf16(*reason, kCutActivityReason)
                     : std::string("terminal kapandı"));
  std::optional<long long> wireCode;
  if (code) wireCode = *code;
  send(office::wire::termExit(
      id, wireCode,
      hasReason ? std::optional<std::string>(vm::js::cutUtf16(*reason, kCutReason))
                : std::nullopt));
}

void TerminalHost::dirs(const std::optional<std::string>& repo,
                        std::function<void(office::Outcome)> done) {
  const auto workRoot = ctx_.workRoot;
  const auto home = ctx_.home;
  vm::runAsync<Json>(
      *setup_.pool, io_,
      [repo, workRoot, home] { return toJson(dirSuggestions(repo, workRoot, home)); },
      [done = std::move(done)](Json list, std::exception_ptr error) {
        if (!error) return done(office::Outcome::success(std::move(list)));
        done(office::Outcome::failure(errorText(error, "başlangıç klasörleri okunamadı")));
      });
}

std::shared_ptr<office::TerminalEngine> makeTerminalEngine(boost::asio::io_context& io) {
  TerminalHostSetup setup;
  setup.scheduler = makeAsioScheduler(io);
  if (ptyAvailable()) setup.spawn = makePtySpawner(io, setup.scheduler);
  setup.pipeSpawn = makePipeSpawner(io, setup.scheduler);
  return std::make_shared<TerminalHost>(io, std::move(setup));
}

}  // namespace vm::workspace
