#include "runner/bots/bot_sites.h"

#include <algorithm>

#include "common/text/jstext.h"
#include "common/text/url.h"

namespace vm::bots {
namespace {

constexpr std::string_view kWildcard = "https://*.";
constexpr std::string_view kJoker = "https://joker.";

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         vm::js::toLowerAscii(text.substr(0, prefix.size())) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// "host[:digits]" -> host and port ("443" when none).
std::pair<std::string, std::string> splitHostPort(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon != std::string_view::npos && colon + 1 < text.size()) {
    auto digits = text.substr(colon + 1);
    if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return {std::string(text.substr(0, colon)), std::string(digits)};
    }
  }
  return {std::string(text), "443"};
}

bool matchSite(std::string_view site, std::string_view protocol, std::string_view host,
               std::string_view port) {
  if (startsWithNoCase(site, kWildcard)) {
    auto [domain, sitePort] = splitHostPort(vm::js::toLowerAscii(site.substr(kWildcard.size())));
    return protocol == "https:" && sitePort == port && endsWith(host, "." + domain);
  }
  auto parsed = vm::url::Url::parse(site);
  if (!parsed) return false;
  const std::string siteProtocol = parsed->protocol();
  std::string sitePort = parsed->port();
  if (sitePort.empty()) sitePort = defaultPort(siteProtocol);
  return siteProtocol == protocol && vm::js::toLowerAscii(parsed->hostname()) == host &&
         sitePort == port;
}

bool anyMatch(const std::vector<std::string>& sites, std::string_view protocol,
              std::string_view host, std::string_view port) {
  return std::any_of(sites.begin(), sites.end(), [&](const std::string& site) {
    return matchSite(site, protocol, host, port);
  });
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  const std::string lower = vm::js::toLowerAscii(host);
  return lower == "localhost" || lower == "127.0.0.1" || lower == "[::1]";
}

std::optional<std::string> normalizeBotSite(std::string_view entry) {
  std::string text = vm::js::trim(entry);
  const bool wildcard = startsWithNoCase(text, kWildcard);
  if (wildcard) text = std::string(kJoker) + text.substr(kWildcard.size());
  auto url = vm::url::Url::parse(text);
  if (!url) return std::nullopt;
  if (!url->username().empty() || !url->password().empty() || !url->search().empty() ||
      !url->hash().empty()) {
    return std::nullopt;
  }
  const std::string path = url->pathname();
  if (!path.empty() && path != "/") return std::nullopt;
  // A host may hold "*" ("https:/*.com" is the origin https://*.com), but such an origin would
  // read back as a wildcard over a whole domain: only the wildcard form may write one.
  if (url->hostname().find('*') != std::string::npos) return std::nullopt;
  const std::string protocol = url->protocol();
  if (protocol == "http:") {
    if (wildcard || !isLoopbackHost(url->hostname())) return std::nullopt;
  } else if (protocol != "https:") {
    return std::nullopt;
  }
  if (wildcard) {
    std::string rest = url->host();
    constexpr std::string_view kLabel = "joker.";
    if (rest.rfind(kLabel, 0) == 0) rest.erase(0, kLabel.size());
    if (rest.find('.') == std::string::npos || rest.rfind('[', 0) == 0) return std::nullopt;
    return std::string(kWildcard) + rest;
  }
  return url->origin();
}

std::string defaultPort(std::string_view protocol) {
  return protocol == "https:" || protocol == "wss:" ? "443" : "80";
}

bool isAllowedBotUrl(std::string_view url, const std::vector<std::string>& sites) {
  auto parsed = vm::url::Url::parse(url);
  if (!parsed) return false;
  std::string protocol = parsed->protocol();
  if (protocol == "wss:") protocol = "https:";
  if (protocol == "ws:") protocol = "http:";
  if (protocol != "https:" && protocol != "http:") return false;
  const std::string host = vm::js::toLowerAscii(parsed->hostname());
  std::string port = parsed->port();
  if (port.empty()) port = defaultPort(protocol);
  return anyMatch(sites, protocol, host, port);
}

bool isAllowedBotHostPort(std::string_view host, std::string_view port,
                          const std::vector<std::string>& sites) {
  const std::string lower = vm::js::toLowerAscii(host);
  return anyMatch(sites, "https:", lower, port) || anyMatch(sites, "http:", lower, port);
}

}  // namespace vm::bots
