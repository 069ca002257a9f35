// Which web origins a bot may reach. The input is a site entry, then after the first newline an
// address. Beyond not crashing: a normal form is its own normal form and admits its own root;
// an address is admitted only on the exact origin (or under the wildcard's domain) it names.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/text/jstext.h"
#include "common/text/url.h"
#include "runner/bots/bot_sites.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "bot_sites_fuzz: %s: [%.*s]\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

constexpr std::string_view kWildcard = "https://*.";

// The origin the address would reach, with ws(s) counted as http(s) as the rules count them.
std::string reachedOrigin(const vm::url::Url& url) {
  std::string protocol = url.protocol();
  if (protocol == "wss:") protocol = "https:";
  if (protocol == "ws:") protocol = "http:";
  std::string port = url.port();
  const bool defaultPort = port.empty() || port == vm::bots::defaultPort(protocol);
  return protocol + "//" + vm::js::toLowerAscii(url.hostname()) + (defaultPort ? "" : ":" + port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  const std::string_view entry = input.substr(0, newline);
  const std::string_view address =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  const auto site = vm::bots::normalizeBotSite(entry);
  if (site) {
    const auto again = vm::bots::normalizeBotSite(*site);
    if (!again || *again != *site) fail("the normal form is not stable", *site);
    const bool wildcard = site->starts_with(kWildcard);
    const std::string root =
        wildcard ? "https://sub." + site->substr(kWildcard.size()) + "/" : *site + "/";
    if (!vm::bots::isAllowedBotUrl(root, {*site})) fail("a site refuses its own root", *site);
    if (!wildcard && !site->starts_with("https://") &&
        !vm::bots::isLoopbackHost(vm::url::Url::parse(*site)->hostname()))
      fail("a plain http site off loopback", *site);
  }

  const std::vector<std::string> sites =
      site ? std::vector<std::string>{*site} : std::vector<std::string>{};
  const bool allowed = vm::bots::isAllowedBotUrl(address, sites);
  if (allowed) {
    if (!site) fail("admitted without sites", address);
    const auto url = vm::url::Url::parse(address);
    if (!url) fail("an unreadable address admitted", address);
    const std::string origin = reachedOrigin(*url);
    if (site->starts_with(kWildcard)) {
      // https://<anything>.<domain>[:port]
      const std::string rest = site->substr(kWildcard.size());
      if (!origin.starts_with("https://") || !origin.ends_with("." + rest))
        fail("admitted outside the wildcard's domain", address);
    } else if (origin != *site) {
      fail("admitted on another origin", origin + " vs " + *site);
    }
  }
  (void)vm::bots::isAllowedBotHostPort(entry, address, sites);
  return 0;
}
