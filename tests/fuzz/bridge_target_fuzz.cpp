// The extension bridge's reading of request targets (and their token parameter) and of site
// addresses. Input: the target as the HTTP request line carries it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text/jstext.h"
#include "runner/extension/url_reader.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool wellFormed(const std::string& text) { return vm::js::toWellFormed(text) == text; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vm::extension;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto target = readRequestTarget(input)) {
    // Routes match the path exactly: a web address's path is absolute, without dot segments,
    // and reading it again gives the same route and query. (Other schemes match no route.)
    const bool web = target->scheme == "http" || target->scheme == "https";
    if (web) {
      check(!target->pathname.empty() && target->pathname.front() == '/');
      check(target->pathname.find("/../") == std::string::npos);
      check(target->pathname.find("/./") == std::string::npos);
    }
    if (web && target->pathname.rfind("//", 0) != 0) {
      std::string again = target->pathname;
      if (!target->query.empty()) again += "?" + target->query;
      auto reread = readRequestTarget(again);
      check(reread && reread->pathname == target->pathname && reread->query == target->query);
    }
    for (const char* name : {"token", "t", ""}) {
      if (auto value = queryParam(target->query, name)) check(wellFormed(*value));
    }
  }
  if (auto value = queryParam(input, "token")) check(wellFormed(*value));
  if (auto url = readAbsoluteUrl(input)) check(!url->scheme.empty());
  return 0;
}
