#pragma once
// The runner log line: one JSON object per line on standard output with `at` (ISO-8601 UTC with
// milliseconds), `msg`, then the extra fields in the order given.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/text/json.h"

namespace vm {
class Scheduler;
}

namespace vm::log {

void line(std::string_view msg, const Json& extra = Json::object());
// For tests: where lines go (default: stdout). Thread-safe. Each call gets whole lines: one, or
// a batch of them while batching is on.
void setSink(std::function<void(const std::string&)> sink);
std::string isoNow();  // 2026-12-17T10:30:00.123Z

// From the calling thread (the io thread, whose `scheduler` this is) lines are gathered and go
// out in one write at most `delay` after the first of them, so a busy loop logging a line per
// call pays one write per batch. Lines from other threads go out at once, after whatever is
// waiting, so the order of lines holds. stopBatching() writes what is waiting and ends it; at
// process exit it is written as well.
void startBatching(std::shared_ptr<Scheduler> scheduler,
                   std::chrono::milliseconds delay = std::chrono::milliseconds(2));
void stopBatching();
// Writes at once whatever is waiting (before the process ends by a signal, say).
void flush();

}  // namespace vm::log
