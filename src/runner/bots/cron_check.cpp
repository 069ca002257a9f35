#include "runner/bots/cron_check.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "common/text/jstext.h"
#include "runner/base/jsregex.h"

namespace vm::bots {
namespace {

struct Field {
  int low;
  int high;
  bool days = false;      // accepts "L", "nW"
  bool weekdays = false;  // accepts "nL", "n#k"
};

// seconds, minutes, hours, days, months, weekdays, years
const std::array<Field, 7> kFields{
    {{0, 59}, {0, 59}, {0, 23}, {1, 31, true}, {1, 12}, {0, 7, false, true}, {1, 9999}}};

const std::array<const char*, 12> kMonths{"jan", "feb", "mar", "apr", "may", "jun",
                                          "jul", "aug", "sep", "oct", "nov", "dec"};
const std::array<const char*, 7> kDays{"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

std::optional<int> number(std::string_view text) {
  if (text.empty() || text.size() > 4) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Month and weekday names become their numbers, as the scheduler reads them.
std::string replaceNames(std::string text, std::size_t index) {
  text = vm::js::toLowerAscii(text);
  auto swap = [&text](const char* name, int value) {
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name)) {
      text.replace(at, 3, std::to_string(value));
    }
  };
  if (index == 4) {
    for (std::size_t i = 0; i < kMonths.size(); ++i) swap(kMonths[i], static_cast<int>(i) + 1);
  }
  if (index == 5) {
    for (std::size_t i = 0; i < kDays.size(); ++i) swap(kDays[i], static_cast<int>(i));
  }
  return text;
}

bool inRange(std::optional<int> value, const Field& field) {
  return value && *value >= field.low && *value <= field.high;
}

bool validPart(std::string_view part, const Field& field) {
  if (part.empty()) return false;
  if (field.days && (part == "l" || part == "lw")) return true;
  if (field.days && part.size() > 1 && part.back() == 'w') {
    return inRange(number(part.substr(0, part.size() - 1)), field);
  }
  if (field.weekdays && part.size() > 1 && part.back() == 'l') {
    return inRange(number(part.substr(0, part.size() - 1)), field);
  }
  if (field.weekdays) {
    if (auto hash = part.find('#'); hash != std::string_view::npos) {
      auto nth = number(part.substr(hash + 1));
      return inRange(number(part.substr(0, hash)), field) && nth && *nth >= 1 && *nth <= 5;
    }
  }
  std::string_view range = part;
  if (auto slash = part.find('/'); slash != std::string_view::npos) {
    auto step = number(part.substr(slash + 1));
    if (!step || *step < 1) return false;
    range = part.substr(0, slash);
  }
  if (range == "*") return true;
  if (auto dash = range.find('-'); dash != std::string_view::npos) {
    auto from = number(range.substr(0, dash));
    auto to = number(range.substr(dash + 1));
    return inRange(from, field) && inRange(to, field) && *from <= *to;
  }
  return inRange(number(range), field);
}

bool validField(std::string text, std::size_t index) {
  text = replaceNames(std::move(text), index);
  if (text == "?") return true;
  std::size_t start = 0;
  while (true) {
    auto comma = text.find(',', start);
    auto part = std::string_view(text).substr(
        start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!validPart(part, kFields[index])) return false;
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

bool validIsoDate(std::string_view text) {
  static const vm::JsRegex kIso(
      R"(^\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01])[T ]([01]\d|2[0-3]):[0-5]\d(:[0-5]\d(\.\d{1,3})?)?(Z|[+-]([01]\d|2[0-3]):?[0-5]\d)?$)");
  return kIso.test(text);
}

}  // namespace

bool isValidSchedule(std::string_view input) {
  std::string text = vm::js::trim(input);
  if (text.find(':', 1) != std::string::npos && text.find(':') > 0) return validIsoDate(text);
  const std::string lower = vm::js::toLowerAscii(text);
  if (lower == "@yearly" || lower == "@annually" || lower == "@monthly" || lower == "@weekly" ||
      lower == "@daily" || lower == "@hourly") {
    return true;
  }
  std::vector<std::string> fields;
  std::string current;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!current.empty()) fields.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) fields.push_back(std::move(current));
  if (fields.size() < 5 || fields.size() > 7) return false;
  if (fields.size() == 5) fields.insert(fields.begin(), "0");
  if (fields.size() == 6) fields.push_back("*");
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!validField(fields[i], i)) return false;
  }
  return true;
}

}  // namespace vm::bots
