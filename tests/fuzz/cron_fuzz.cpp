// The schedule check of bot manifests. Beyond not crashing: the answer does not depend on white
// space around the text or between fields, nor on the case of names and nicknames.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runner/bots/cron_check.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "cron_fuzz: %s: [%.*s]\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool valid = vm::bots::isValidSchedule(text);

  if (vm::bots::isValidSchedule(" \t" + std::string(text) + "\n ") != valid)
    fail("outer white space changes the answer", text);

  // Field forms only: an ISO date-time has its own case and spacing rules.
  if (text.find(':') == std::string_view::npos) {
    std::string spaced, upper;
    for (char c : text) {
      spaced += c;
      if (c == ' ') spaced += "\t ";
      upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    if (vm::bots::isValidSchedule(spaced) != valid) fail("inner white space changes it", text);
    if (vm::bots::isValidSchedule(upper) != valid) fail("letter case changes it", text);
  }
  return 0;
}
