// The one URL reader. Beyond not crashing: what parses serialises to an href that parses again
// to the same href (alone and against a base), the getters add up to the href, the serialised
// host reads back to itself, and the request helpers are stable under their own output.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text/url.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "url_fuzz: %s: [%.*s]\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

void checkRecord(const vm::url::Url& url) {
  const std::string href = url.href();
  const auto again = vm::url::Url::parse(href);
  if (!again) fail("href does not parse again", href);
  if (again->href() != href) fail("href is not stable", href);

  // protocol, then "//" with credentials and host when there is a host, then the path (which
  // the href guards with "/." when it would otherwise read as a host), query and fragment.
  // (search() and hash() hide an empty "?" or "#" that the href keeps.)
  std::string tail = url.pathname();
  if (url.query()) tail += "?" + *url.query();
  if (url.fragment()) tail += "#" + *url.fragment();
  if (href.compare(0, url.protocol().size(), url.protocol()) != 0) fail("href protocol", href);
  if (href.size() < tail.size() || href.compare(href.size() - tail.size(), tail.size(), tail) != 0)
    fail("href does not end with path, search and hash", href);
  if (url.hasHost()) {
    std::string authority = "//";
    if (url.hasCredentials()) {
      authority += url.username();
      if (!url.password().empty()) authority += ":" + url.password();
      authority += "@";
    }
    authority += url.host();
    if (href != url.protocol() + authority + tail) fail("getters do not add up to href", href);
    if (url.special() && !url.hostname().empty()) {
      auto host = vm::url::parseHost(url.hostname());
      if (!host || *host != url.hostname()) fail("serialised host does not read back", href);
    }
  }
  if (url.explicitPort() && url.explicitPort() == vm::url::defaultPort(url.scheme()))
    fail("default port kept as explicit", href);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto url = vm::url::Url::parse(input)) checkRecord(*url);
  static const auto base = vm::url::Url::parse("https://user:pw@example.com:8080/a/b/c?q=1#f");
  static const auto opaqueBase = vm::url::Url::parse("mailto:someone@example.com?x");
  static const auto fileBase = vm::url::Url::parse("file:///C:/dir/file.txt");
  for (const auto* b : {&*base, &*opaqueBase, &*fileBase}) {
    if (auto url = vm::url::Url::parse(input, b)) checkRecord(*url);
  }

  if (auto host = vm::url::parseHost(input)) {
    auto again = vm::url::parseHost(*host);
    if (!again || *again != *host) fail("parseHost is not stable", *host);
  }

  if (auto parts = vm::url::parse(input)) {
    if (parts->path.empty() || parts->path[0] != '/') fail("Parts path without /", parts->path);
    auto again = vm::url::parse(parts->origin() + parts->target());
    if (!again || again->origin() != parts->origin() || again->target() != parts->target())
      fail("Parts are not stable", parts->origin() + parts->target());
  }
  if (auto request = vm::url::requestUrl(input)) {
    auto again = vm::url::requestUrl(*request);
    if (!again || *again != *request) fail("requestUrl is not stable", *request);
  }
  if (auto joined = vm::url::join("https://example.com/a/b?c", input)) {
    if (!vm::url::Url::parse(*joined)) fail("join gave an unreadable URL", *joined);
  }
  (void)vm::url::toWebSocket(input);
  (void)vm::url::isLoopbackHost(input);
  (void)vm::url::removeDotSegments(input);
  return 0;
}
