// The extension bridge's cookie import (JSON list or Netscape cookies.txt) into the isolated
// jar. Input: the allowed domains separated by commas, a newline, the cookie text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/text/json.h"
#include "common/text/jstext.h"
#include "runner/extension/isolated_cookies.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vm::extension;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  std::vector<std::string> allowed;
  std::string_view list = input.substr(0, newline);
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string entry(list.substr(0, comma));
    // As the route takes them: blank entries are dropped.
    if (!vm::js::trim(entry).empty()) allowed.push_back(entry);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  if (allowed.empty()) return 0;

  CookieImportResult result;
  try {
    result = importCookiesIsolated(input.substr(newline + 1), allowed);
  } catch (const CookieParseError&) {
    return 0;
  }
  check(result.redactedPreview.size() == result.imported.size());
  for (std::size_t i = 0; i < result.imported.size(); ++i) {
    const IsolatedCookie& cookie = result.imported[i];
    check(domainAllowed(cookie.domain, allowed));
    // Values leave the jar masked: "****", or two units, "***", two units.
    const std::string& masked = result.redactedPreview[i].redactedValue;
    const std::size_t units = vm::js::utf16Length(cookie.value);
    check(units <= 4 ? masked == "****" : vm::js::utf16Length(masked) == 7);
    vm::json::dump(toJson(result.redactedPreview[i]));
  }
  for (const auto& rejection : result.rejected) {
    check(rejection.line >= 1);
    vm::json::dump(toJson(rejection));
  }

  CookieJar jar;
  jar.store(result.imported);
  jar.store(result.imported);  // a cookie stored again takes its own place
  check(jar.count() <= result.imported.size());
  check(jar.summary().size() == jar.count());
  jar.domains();
  std::vector<std::string> sites(allowed.begin(), allowed.end());
  sites.push_back("https://" + allowed.front() + "/giris");
  const auto hosts = extractSiteHosts(sites);
  for (const auto& cookie : jar.forSites(sites)) {
    bool matches = false;
    for (const auto& host : hosts) matches = matches || cookieMatchesHost(cookie.domain, host);
    check(matches);
  }
  return 0;
}
