#include "common/log.h"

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

void writeStdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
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
