#pragma once
// The runner log line: one JSON object per line on standard output with `at` (ISO-8601 UTC with
// milliseconds), `msg`, then the extra fields in the order given.
#include <functional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace vm::log {

void line(std::string_view msg, const Json& extra = Json::object());
// For tests: where lines go (default: stdout, flushed per line). Thread-safe.
void setSink(std::function<void(const std::string&)> sink);
std::string isoNow();  // 2026-12-17T10:30:00.123Z

}  // namespace vm::log
