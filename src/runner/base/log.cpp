#include "runner/base/log.h"

#include <poll.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "common/async/scheduler.h"
#include "common/text/json_text.h"

namespace vm::log {
namespace {

// A batch this large goes out without waiting for its timer.
constexpr std::size_t kMaxBatchBytes = 64 * 1024;

struct State {
  std::mutex mu;
  std::function<void(const std::string&)> sink;
  // Batching: on while a scheduler is set; only lines of `owner` wait in `pending`.
  std::shared_ptr<Scheduler> scheduler;
  std::chrono::milliseconds delay{2};
  std::thread::id owner;
  std::string pending;
  Scheduler::Cancel timer;
  bool exitHook = false;
};

// Never destroyed: lines may still be logged, and waiting ones written, while the process exits.
State& state() {
  static State* s = new State;
  return *s;
}

// The shell reads lines live. One write(2) of whole lines keeps lines from different threads
// whole without stdio's locking and copying; the loop covers a pipe that takes a long text in
// parts. Callers hold the state's mutex.
void writeStdout(const std::string& text) {
  // Text someone left in stdio's buffer was printed first and stays first.
  if (__fpending(stdout) > 0) std::fflush(stdout);
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking descriptor inherited from the parent: wait instead of losing the line.
      pollfd pfd{STDOUT_FILENO, POLLOUT, 0};
      ::poll(&pfd, 1, -1);
    } else {
      return;  // nobody is reading any more; the line has nowhere to go
    }
  }
}

void emitLocked(State& s, const std::string& text) {
  if (s.sink) {
    s.sink(text);
  } else {
    writeStdout(text);
  }
}

void writePendingLocked(State& s) {
  if (s.pending.empty()) return;
  emitLocked(s, s.pending);
  s.pending.clear();
}

void onTimer() {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.timer = nullptr;
  writePendingLocked(s);
}

// `2026-12-17T10:30:00.` changes once a second; only the milliseconds are formatted per line.
void appendIsoNow(std::string& out) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  auto secs = static_cast<std::time_t>(ms / 1000);
  long millis = static_cast<long>(ms % 1000);
  if (millis < 0) {  // before 1970: keep the fraction positive
    millis += 1000;
    --secs;
  }
  thread_local std::time_t cachedSecs = -1;
  thread_local char cached[64];
  thread_local int cachedLen = 0;
  if (secs != cachedSecs || cachedLen == 0) {
    std::tm tm{};
    gmtime_r(&secs, &tm);
    cachedLen =
        std::snprintf(cached, sizeof cached, "%04d-%02d-%02dT%02d:%02d:%02d.", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cachedSecs = secs;
  }
  out.append(cached, static_cast<std::size_t>(cachedLen));
  out.push_back(static_cast<char>('0' + millis / 100));
  out.push_back(static_cast<char>('0' + millis / 10 % 10));
  out.push_back(static_cast<char>('0' + millis % 10));
  out.push_back('Z');
}

// The same bytes as dumping {at, msg, ...extra} would give, without building that object.
std::string format(std::string_view msg, const Json& extra) {
  std::string text;
  text.reserve(48 + msg.size());
  text += R"({"at":")";
  appendIsoNow(text);
  text += R"(","msg":)";
  json::appendQuoted(text, msg);
  if (extra.is_object()) {
    for (auto it = extra.begin(); it != extra.end(); ++it) {
      // `at` and `msg` belong to the line itself; an extra field of that name must not move them.
      if (it.key() == "at" || it.key() == "msg" || json::isUndefined(it.value())) continue;
      text.push_back(',');
      json::appendQuoted(text, it.key());
      text.push_back(':');
      text += json::dump(it.value());
    }
  }
  text += "}\n";
  return text;
}

}  // namespace

std::string isoNow() {
  std::string out;
  appendIsoNow(out);
  return out;
}

void line(std::string_view msg, const Json& extra) {
  const std::string text = format(msg, extra);
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.scheduler && std::this_thread::get_id() == s.owner) {
    s.pending += text;
    if (s.pending.size() >= kMaxBatchBytes) return writePendingLocked(s);
    if (!s.timer) s.timer = s.scheduler->after(s.delay, onTimer);
    return;
  }
  if (s.pending.empty()) return emitLocked(s, text);
  s.pending += text;
  writePendingLocked(s);
}

void setSink(std::function<void(const std::string&)> sink) {
  State& s = state();
  std::lock_guard lock(s.mu);
  writePendingLocked(s);
  s.sink = std::move(sink);
}

void startBatching(std::shared_ptr<Scheduler> scheduler, std::chrono::milliseconds delay) {
  State& s = state();
  std::lock_guard lock(s.mu);
  writePendingLocked(s);
  if (s.timer) std::exchange(s.timer, nullptr)();
  s.scheduler = std::move(scheduler);
  s.delay = delay;
  s.owner = std::this_thread::get_id();
  if (!s.exitHook) {
    s.exitHook = true;
    std::atexit([] { flush(); });
  }
}

void stopBatching() {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.timer) std::exchange(s.timer, nullptr)();
  writePendingLocked(s);
  s.scheduler = nullptr;
}

void flush() {
  State& s = state();
  std::lock_guard lock(s.mu);
  writePendingLocked(s);
}

}  // namespace vm::log
