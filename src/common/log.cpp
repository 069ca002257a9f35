#include "common/log.h"

#include <poll.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace vm::log {
namespace {

std::mutex& sinkMutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(const std::string&)>& sinkSlot() {
  static std::function<void(const std::string&)> sink;
  return sink;
}

// The shell reads lines live, so each goes out at once. One write(2) of the whole line keeps
// lines from different threads whole without stdio's locking and copying; the loop covers a
// pipe that takes a long line in parts. Callers hold the sink mutex.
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

}  // namespace

std::string isoNow() {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long millis = static_cast<long>(ms % 1000);
  if (millis < 0) {  // before 1970: keep the fraction positive
    millis += 1000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return buf;
}

void line(std::string_view msg, const Json& extra) {
  Json record = Json::object();
  record["at"] = isoNow();
  record["msg"] = std::string(msg);
  if (extra.is_object()) {
    for (auto it = extra.begin(); it != extra.end(); ++it) {
      // `at` and `msg` belong to the line itself; an extra field of that name must not move them.
      if (it.key() == "at" || it.key() == "msg") continue;
      record[it.key()] = it.value();
    }
  }
  std::string text = json::dump(record);
  text.push_back('\n');
  std::lock_guard lock(sinkMutex());
  if (sinkSlot()) {
    sinkSlot()(text);
  } else {
    writeStdout(text);
  }
}

void setSink(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(sinkMutex());
  sinkSlot() = std::move(sink);
}

}  // namespace vm::log
