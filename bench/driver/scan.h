#pragma once
// Text fields of a frame found by scanning, without a JSON parse: the ids and actions the
// benchmark writes itself never hold quotes or escapes.
#include <string>
#include <string_view>

namespace vm::bench {

// The first `"<key>":"<value>"` in the text; empty when absent.
inline std::string_view fieldOf(std::string_view text, std::string_view key) {
  std::string needle;
  needle.reserve(key.size() + 4);
  needle.append("\"").append(key).append("\":\"");
  auto at = text.find(needle);
  if (at == std::string_view::npos) return {};
  auto start = at + needle.size();
  auto end = text.find('"', start);
  if (end == std::string_view::npos) return {};
  return text.substr(start, end - start);
}

// An answer with its id cut out: prefix + id + suffix is the whole frame.
struct Answer {
  std::string prefix;
  std::string suffix;
};

}  // namespace vm::bench
