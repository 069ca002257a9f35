#pragma once
// The bridge's two readings of a URL, through the common URL reader: the request target of an
// HTTP request (resolved against the bridge's own http address, so "//x/v1/health" names the
// path /v1/health and dot segments are removed) and the host of a site text. Only the parts the
// bridge uses come out.
#include <optional>
#include <string>
#include <string_view>

namespace vm::extension {

struct UrlParts {
  std::string scheme;    // lower case, without ":"
  std::string host;      // serialised host (lower case, ASCII, IPv6 in brackets); may be empty
  std::string pathname;  // percent-encoded path, dot segments removed
  std::string query;     // without "?"; empty when none
};

// `input` resolved against http://127.0.0.1/ (only the path "/" of the base matters, and every
// loopback base reads a target the same way); nullopt when it is no URL.
std::optional<UrlParts> readRequestTarget(std::string_view input);

// `input` as an absolute URL; nullopt when it has no scheme or does not parse.
std::optional<UrlParts> readAbsoluteUrl(std::string_view input);

// URLSearchParams(query).get(name): the first value of `name`, '+' as space, percent-decoded,
// invalid UTF-8 replaced; nullopt when absent.
std::optional<std::string> queryParam(std::string_view query, std::string_view name);

}  // namespace vm::extension
